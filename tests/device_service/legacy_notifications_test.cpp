/*
 * Exercises the handlers that apply a legacy device's status and data notifications to the service
 * state, by driving them directly and reading back the session, the buffers, the last event text,
 * the command ledger and the captured log lines. A typical test makes a command pending, feeds
 * notifications in a chosen order, and checks whether the command ended and with what payload.
 * Text and MessagePack replies gather in separate per-device buffers, and what arrives before its
 * command is pending is stashed as early data or an early status. Order is the main subject: a
 * status may belong to the pending command, to the reply before it, to a quick write or to an
 * upload stage. Tables run many such orders through one body, and their loops usually call fresh()
 * first so that no row inherits buffers or owed statuses.
 */
#include "device_service/legacy_notifications.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_service/known_devices.hpp"
#include "device_service/legacy_upload.hpp"
#include "device_service/listener.hpp"
#include "legacy_notifications_fixture.hpp"
#include "v1_transport/command_text.hpp"
#include "v1_transport/json_object_tracker.hpp"
#include "v1_transport/msgpack_reply.hpp"

namespace zelvo::device_service::test {
namespace {

// The two predicates are nested: a word whose reply comes in chunks also expects data, so the
// second expectation is true for every row while the first follows the row's flag. A word added to
// either table in the handlers needs a row here.
TEST(LegacyReplyKinds, EveryWordOfBothTablesAndNothingElse) {
  struct Row {
    std::string_view word;
    // True when the reply is gathered over several notifications until its object closes, an end
    // marker comes or the status arrives. False when one data notification that is not progress is
    // the whole reply.
    bool chunked;
  };
  const Row rows[] = {
      {"GET_SHOW", true},
      {"GET_SYSTEM", true},
      {"LIST_FILES", true},
      {"GET_TRIGGER", true},
      {"GET_WARNINGS", true},
      {"GET_CONTROLLER", true},
      {"GET_DIAGNOSTICS", true},
      {"LORA_GET_SYSTEM", true},
      {"LORA_GET_CONTROLLER", true},
      {"GET_OUTPUT_AMPERAGE", false},
      {"GET_OUTPUT_SETTINGS", false},
      {"SCAN_WIFI", false},
      {"PROG_LIST", false},
      {"OTA_BEGIN", false},
      {"GET_VOLUME", false},
      {"GET_STORAGE", false},
      {"PROG_STATUS", false},
      {"CLOUD_STATUS", false},
      {"GET_I2S_GAIN", false},
      {"DOWNLOAD_FILE", false},
      {"GET_WIFI", false},
      {"SET_WIFI", false},
      {"GET_MD5S", false},
      {"GET_TIME", false},
      {"SET_TIME", false},
      {"GET_IOT_STATUS", false},
      {"GET_WIFI_STATUS", false},
      {"GET_AUDIO_STATE", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(command_expects_chunked_data(row.word), row.chunked);
    EXPECT_TRUE(command_expects_data_response(row.word));
  }
  // Exact, case-sensitive whole words; the staged words expect no data.
  for (std::string_view word : {"get_system", "GET_SYSTEM ", "GET_SYS", "GET_SYSTEMS", "SET_SHOW", "SAVE_FILE",
                                "PLAY", "OK", ""}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(command_expects_chunked_data(word));
    EXPECT_FALSE(command_expects_data_response(word));
  }
}

TEST(LegacyReplyKinds, CompleteJsonIsOneObject) {
  // White space around the object is allowed, and that includes the no-break space U+00A0, which a
  // plain ASCII trim would leave in place.
  const std::string_view complete[] = {"{}", " \n{\"a\":[1,{\"b\":2}]}\t\u00a0"};
  using namespace std::string_view_literals;
  // Balanced braces are not enough: {"a":} closes but does not parse, and [{}] parses but is not
  // an object. The last entry needs the sv suffix because it holds a NUL byte; as a plain C string
  // it would end there and become the complete object {"a":1}.
  const std::string_view incomplete[] = {"", "   ", "{", "{\"a\":1", "{\"a\":}", "{} {}", "[{}]", "\"{}\"", "1", "{}x",
                                         "{\"a\":1}\0x}"sv};
  for (std::string_view text : complete) EXPECT_TRUE(looks_like_complete_json(text)) << text;
  for (std::string_view text : incomplete) EXPECT_FALSE(looks_like_complete_json(text)) << text;
  // A reply read as it arrives gets the same verdict at every byte.
  std::vector<std::string_view> all(std::begin(complete), std::end(complete));
  all.insert(all.end(), std::begin(incomplete), std::end(incomplete));
  for (std::string_view text : all) {
    // One tracker sees ever longer prefixes of the same text, as a buffer grows, while the other
    // function judges each prefix from scratch. The cuts run from the empty prefix to the full
    // text and also fall inside multi-byte characters, so the incremental reading must agree there
    // too.
    v1_transport::JsonObjectTracker tracker;
    for (std::size_t n = 0; n <= text.size(); ++n) {
      EXPECT_EQ(tracker.update(text.substr(0, n)), looks_like_complete_json(text.substr(0, n)))
          << text << " cut after " << n;
    }
  }
}

// Each row puts the session and both buffers into a given condition, applies one status word, and
// checks what was cleared, kept or recorded.
TEST_F(LegacyNotificationsTest, StatusWords) {
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    std::optional<std::string> text_buffer;
    std::optional<std::string> msgpack_hex;
    const char* status;
    std::optional<std::string> pending_after;
    std::optional<std::string> payload_after;  // lastResponsePayload; "old" when untouched
    std::string event;
    // Whether an entry for the device still exists afterwards, not whether it is empty: the checks
    // use contains(), so a handler that merely emptied the string would fail.
    bool text_buffer_left;
    bool msgpack_left;
  };
  // MessagePack wins over collected text when both are present. The bytes 81a17601 are a map of
  // one entry, giving {"v":1}, which is 7 bytes, and the text "kept" stays in its buffer; cd0102
  // is a 16-bit integer, 0x0102 or 258, giving 3 bytes. The collected text with its outer white
  // space trimmed counts 10 bytes, and it is accepted on OK although its object is not closed.
  const Case cases[] = {
      {"ERROR clears the command and both buffers, keeps the last reply", "GET_WIFI", "{\"ss", "81", "ERROR",
       std::nullopt, "old", "Stage left reported an error while handling GET_WIFI.", false, false},
      {"ERROR with nothing pending, kept for the command being written", std::nullopt, std::nullopt, std::nullopt,
       "ERROR", std::nullopt, "old", "[race] Early ERROR from Stage left stashed \u2014 pending_command not yet set.",
       false, false},
      {"OK finishes a command that expects no data", "PLAY", "x", "c0", "OK", std::nullopt, "old",
       "Stage left acknowledged PLAY.", false, false},
      {"OK for a chunked command with nothing collected", "GET_SYSTEM", std::nullopt, std::nullopt, "OK",
       std::nullopt, "", "GET_SYSTEM OK with no data from Stage left \u2014 treated as empty response.", false, false},
      {"OK for a single-data command waits for the data", "GET_TIME", std::nullopt, std::nullopt, "OK", "GET_TIME",
       "old", "Stage left acknowledged GET_TIME; waiting for data notifications.", false, false},
      {"OK finalises a collected chunked reply, trimmed", "LIST_FILES", " {\"files\":[\n", std::nullopt, "OK",
       std::nullopt, "{\"files\":[",
       "Completed LIST_FILES response from Stage left (10 byte(s), finalized on OK status).", false, false},
      {"OK decodes MessagePack for a chunked command", "GET_SYSTEM", "kept", "81a17601", "OK", std::nullopt,
       "{\"v\":1}", "Completed GET_SYSTEM response from Stage left (7 byte(s), finalized on OK status).", true,
       false},
      {"OK decodes MessagePack for a single-data command", "GET_TIME", std::nullopt, "cd0102", "OK", std::nullopt,
       "258", "Completed GET_TIME response from Stage left (3 byte(s), msgpack).", false, false},
      {"another status word only reports it", "GET_SYSTEM", "{\"a\"", std::nullopt, "BUSY", "GET_SYSTEM", "old",
       "Stage left status update: BUSY", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The old values act as markers: a row that expects "old" proves that the status left the last
    // reply alone, which an empty field could not tell apart from a reply being cleared.
    session().last_response_command = "OLD";
    session().last_response_payload = "old";
    // Set directly instead of through pend(), so that a row can also have no command at all. The
    // kind is set with it, otherwise the later check that it was cleared would pass without the
    // handler doing anything.
    session().pending_command = c.pending;
    if (c.pending) session().buffered_response_kind = c.pending;
    if (c.text_buffer) state.response_buffers[kId] = *c.text_buffer;
    if (c.msgpack_hex) state.msgpack_buffers[kId] = hex(*c.msgpack_hex);

    status(c.status);

    EXPECT_EQ(session().pending_command, c.pending_after);
    if (!c.pending_after) {
      EXPECT_FALSE(session().buffered_response_kind);
    }
    EXPECT_EQ(session().last_response_payload, c.payload_after);
    // Command and payload must change together. A row that records a reply must name the command
    // that was pending; the "?" makes a row fail if it records one with nothing pending.
    EXPECT_EQ(session().last_response_command, c.payload_after == "old" ? "OLD" : c.pending.value_or("?"));
    EXPECT_EQ(state.last_event, c.event);
    EXPECT_EQ(state.response_buffers.contains(kId), c.text_buffer_left);
    EXPECT_EQ(state.msgpack_buffers.contains(kId), c.msgpack_left);
    // This holds for the early ERROR row as well: an early ERROR is kept in the command ledger,
    // apart from the early OK flag, so that the write it overtook does not count as acknowledged.
    EXPECT_FALSE(session().early_ok);
  }
}

// Notifications can name a device that has no session. They are reported by id and dropped, and
// comparing the whole remaining session shows that nothing was credited to the wrong device.
TEST_F(LegacyNotificationsTest, NotificationsFromADeviceWithoutSession) {
  apply_status_notification(state, "ghost", "OK");
  EXPECT_EQ(state.last_event, "Received status update from unknown device ghost: OK");
  apply_data_notification(state, "ghost", "{}");
  EXPECT_EQ(state.last_event, "Received data from unknown device ghost.");
  // The MessagePack handler takes no bytes of its own: its caller appends them to the device's
  // buffer first and then reports that data arrived, so the test must fill the buffer by hand.
  state.msgpack_buffers["ghost"] = hex("c0");
  apply_msgpack_data_arrived(state, "ghost");
  EXPECT_EQ(state.last_event, "Received data from unknown device ghost.");
  EXPECT_EQ(session(), (BleDeviceSession{.device_id = kId, .name = "Stage left"}));
}

TEST_F(LegacyNotificationsTest, RepliesThatOvertakeTheirCommandAreStashed) {
  // Text left over from before has no command to belong to. The early OK discards it, since it
  // would otherwise be joined to the front of the next reply.
  state.response_buffers[kId] = "stale";
  status("OK");
  EXPECT_TRUE(session().early_ok);
  EXPECT_FALSE(state.response_buffers.contains(kId));
  EXPECT_EQ(state.last_event, "[race] Early OK from Stage left stashed \u2014 pending_command not yet set.");
  EXPECT_TRUE(logged("[race] Early OK from Stage left stashed"));

  // The first object is already whole, so the second is not a continuation of it and takes its
  // place. The stash keeps outer white space, which is why the log line counts 9 bytes: 7 for the
  // object and 2 around it.
  data("{\"first\":1}");
  data(" {\"t\":2}\n");  // a later one replaces it, untrimmed
  EXPECT_EQ(session().early_data_payload, " {\"t\":2}\n");
  EXPECT_EQ(state.last_event, "[race] Early data from Stage left stashed \u2014 pending_command not yet set.");
  EXPECT_TRUE(logged("[race] Early data from Stage left stashed (9 bytes)"));
  EXPECT_FALSE(state.response_buffers.contains(kId));
  // Early data is not a recorded reply yet: with no command pending there is no word to record it
  // under.
  EXPECT_FALSE(session().last_response_payload);

  // Early text and the MessagePack marker share this one field, so it is emptied before the
  // MessagePack case. The marker only says that bytes are waiting; the bytes themselves stay in
  // the MessagePack buffer, as the next checks show.
  session().early_data_payload.reset();
  msgpack(hex("81a17601"));
  EXPECT_EQ(session().early_data_payload, "__msgpack__");
  EXPECT_EQ(state.msgpack_buffers.at(kId), hex("81a17601"));
  EXPECT_FALSE(session().buffered_response_kind);

  // With a command pending the MessagePack bytes wait for its OK.
  session().early_data_payload.reset();
  state.msgpack_buffers.clear();
  pend("GET_SHOW");
  msgpack(hex("81a17601"));
  // The kind is taken from the pending command when the bytes arrive, which is why it stayed empty
  // above while nothing was pending.
  EXPECT_EQ(session().buffered_response_kind, "GET_SHOW");
  EXPECT_FALSE(session().early_data_payload);
  EXPECT_EQ(session().pending_command, "GET_SHOW");
}

// The pieces of a reply that overtook its command stay together; a complete
// object starts afresh, and so does a piece past the reply limit.
TEST_F(LegacyNotificationsTest, ThePiecesOfAnOvertakingReplyAreKeptTogether) {
  // The third piece closes the object. Until then each piece is appended as it came, so the space
  // before "v" and the final newline survive in the stash.
  data("{\"name\":");
  data("\"Stage\",");
  data(" \"v\":1}\n");
  EXPECT_EQ(session().early_data_payload, "{\"name\":\"Stage\", \"v\":1}\n");
  EXPECT_TRUE(logged("[race] Early data from Stage left stashed (8 bytes)"));
  // The stash holds a whole object by now, so this piece must begin another reply; appending it
  // would leave two objects run together.
  data("{\"next\":");
  EXPECT_EQ(session().early_data_payload, "{\"next\":");
  EXPECT_FALSE(session().last_response_payload);

  // The limit applies to the stash as it would be after appending. 8 + 5 is 13 and exceeds 12, so
  // the old piece goes and the new one is kept alone.
  const LegacyReplyLimits small{.max_reply_bytes = 12};
  data("01234", small);  // 8 + 5 bytes: past the limit
  EXPECT_EQ(session().early_data_payload, "01234");
}

// A progress notice is recorded and counted like a reply, but it leaves the command pending for
// the real answer. Anything else ends the command, even text that is not JSON.
TEST_F(LegacyNotificationsTest, SingleDataRepliesCompleteUnlessProgress) {
  struct Case {
    const char* data;
    bool progress;
  };
  // Progress takes an object whose "status" is exactly the lower-case string "progress" or
  // "downloading". A capital letter, a number, a missing field or an array that merely contains
  // the word all count as the final reply, and so does an empty notification.
  const Case cases[] = {
      {"{\"status\":\"progress\",\"pct\":40}", true},
      {" {\"status\":\"downloading\"}\r\n", true},
      {"{\"status\":\"Progress\"}", false},
      {"{\"status\":\"done\"}", false},
      {"{\"status\":1}", false},
      {"{\"pct\":40}", false},
      {"[\"progress\"]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    fresh();
    pend("DOWNLOAD_FILE");
    // Both buffers are given leftovers so that the completed rows prove they are cleared. A
    // progress row keeps the text buffer, since its command has not ended.
    state.response_buffers[kId] = "x";
    state.msgpack_buffers[kId] = hex("c0");

    const auto count_before = ledger().reply_count;
    data(c.data);

    const std::string trimmed(v1_transport::trim_white_space(c.data));
    // The count rises for progress as well, so a higher count means that something was recorded,
    // not that the command has ended; the pending command tells the two apart.
    EXPECT_EQ(ledger().reply_count, count_before + 1);
    EXPECT_EQ(session().last_response_command, "DOWNLOAD_FILE");
    EXPECT_EQ(session().last_response_payload, trimmed);
    if (c.progress) {
      EXPECT_EQ(session().pending_command, "DOWNLOAD_FILE");
      EXPECT_EQ(state.last_event, "DOWNLOAD_FILE progress from Stage left: " + trimmed + ".");
      EXPECT_TRUE(state.response_buffers.contains(kId));
    } else {
      EXPECT_FALSE(session().pending_command);
      EXPECT_EQ(state.last_event, "Completed DOWNLOAD_FILE response from Stage left (" +
                                      std::to_string(trimmed.size()) + " byte(s)).");
      EXPECT_FALSE(state.response_buffers.contains(kId));
      EXPECT_FALSE(state.msgpack_buffers.contains(kId));
    }
    // One notification writes one log line, whether it was progress or the final reply.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[data] DOWNLOAD_FILE from Stage left \u2014 last_response_payload=\""));
  }
}

// The payload is escaped before it is logged, so a quote cannot end the quoted text early and a
// tab shows as a backslash and a t.
TEST_F(LegacyNotificationsTest, DataLogLineQuotesThePayload) {
  pend("GET_TIME");
  data("say \"hi\"\tnow");
  EXPECT_TRUE(logged("[data] GET_TIME from Stage left \u2014 last_response_payload=\"say \\\"hi\\\"\\tnow\""));
}

// Redaction touches the log and not the data: the session keeps the full reply for whoever asked
// for it.
TEST_F(LegacyNotificationsTest, WifiConfigReplyKeepsItsPasswordOutOfTheLog) {
  pend("GET_WIFI");
  data(R"({"type":"station","ssid":"Home","password":"hunter2-Secret"})");
  EXPECT_TRUE(logged("[data] GET_WIFI from Stage left \u2014 last_response_payload=<redacted>"));
  EXPECT_EQ(session().last_response_payload, R"({"type":"station","ssid":"Home","password":"hunter2-Secret"})");
  // Searching every captured line, and not just the expected one, also catches a later log call
  // that prints the payload in some other form.
  for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A chunked reply ends by its object closing or by an end marker sent as data: END, EOF or an
// empty notification. These rows send no status word at all.
TEST_F(LegacyNotificationsTest, ChunkedReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> notifications;
    bool pending_after;
    std::string payload_after;  // when complete
    std::string event;
  };
  // In the first row 8 bytes wait, and the second piece closes the object; trimmed, it is 11
  // bytes. An array does not complete by itself, so [1,2] waits for EOF, which is recognised
  // despite the spaces around it. An OK that arrives as data is neither an end nor part of the
  // reply.
  const Case cases[] = {
      {"an object in two notifications", {"{\"a\":[1,", "2]} "}, false, "{\"a\":[1,2]}",
       "Completed GET_SYSTEM response from Stage left (11 byte(s))."},
      {"the first half waits", {"{\"a\":[1,"}, true, "", "Received GET_SYSTEM data chunk from Stage left (8 byte(s))."},
      {"white space alone is collected, not complete", {" \n"}, true, "",
       "Received GET_SYSTEM data chunk from Stage left (2 byte(s))."},
      {"a brace that only closes an inner object", {"{\"a\":{\"b\":1}"}, true, "",
       "Received GET_SYSTEM data chunk from Stage left (12 byte(s))."},
      {"END completes what was collected", {"{\"a\":", "1", "END"}, false, "{\"a\":1",
       "Completed GET_SYSTEM response from Stage left (6 byte(s))."},
      {"EOF too", {"[1,2]", " EOF "}, false, "[1,2]", "Completed GET_SYSTEM response from Stage left (5 byte(s))."},
      {"and an empty notification", {"{\"a\"", ""}, false, "{\"a\"",
       "Completed GET_SYSTEM response from Stage left (4 byte(s))."},
      {"END with nothing collected", {"END"}, false, "",
       "Completed GET_SYSTEM response from Stage left with an empty payload."},
      {"an inline OK is ignored", {"{\"a\":", "OK"}, true, "",
       "Ignoring inline OK data notification from Stage left while waiting for GET_SYSTEM."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend("GET_SYSTEM");
    for (const auto& n : c.notifications) data(n);
    EXPECT_EQ(state.last_event, c.event);
    if (c.pending_after) {
      EXPECT_EQ(session().pending_command, "GET_SYSTEM");
      // Nothing is published while the reply is still being gathered, so a reader of the session
      // does not see half a reply.
      EXPECT_FALSE(session().last_response_payload);
    } else {
      EXPECT_FALSE(session().pending_command);
      EXPECT_FALSE(session().buffered_response_kind);
      EXPECT_EQ(session().last_response_command, "GET_SYSTEM");
      EXPECT_EQ(session().last_response_payload, c.payload_after);
      EXPECT_FALSE(state.response_buffers.contains(kId));
    }
  }
}

// A device ends a reply with data and then its status word. When the data
// alone completed the reply, the status still on its way belongs to it, even
// when the listener gets to it after the next command became pending.
TEST_F(LegacyNotificationsTest, TheStatusTrailingACompletedReplyIsNotTheNextCommands) {
  struct Case {
    const char* name;
    const char* first;  // completed by its data alone
    const char* next;   // pending when the first reply's OK is applied
    // Empty for a command that is answered by its status alone.
    std::vector<std::string> own;  // the next command's own reply, data before its OK
    std::optional<std::string> payload_after;
  };
  const Case cases[] = {
      {"a chunked read after a chunked read", "GET_SYSTEM", "GET_SYSTEM", {"{\"name\":", "\"b\"}"},
       "{\"name\":\"b\"}"},
      {"a single-data read after a single-data read", "GET_TIME", "GET_VOLUME", {"{\"volume\":3}"},
       "{\"volume\":3}"},
      {"an acknowledged command after a chunked read", "LIST_FILES", "OUTPUT_ON", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend(c.first);
    data("{\"first\":1}");
    ASSERT_FALSE(session().pending_command);
    // Taken after the first reply is recorded, so that the late OK must leave it unchanged and the
    // next command's own reply must raise it by exactly one.
    const auto replies = ledger().reply_count;

    pend(c.next);
    status("OK");  // the first reply's
    // Ending the command here would finish a read with an empty reply, or report OUTPUT_ON as
    // acknowledged before the device had answered it.
    EXPECT_EQ(session().pending_command, c.next);
    EXPECT_EQ(session().last_response_payload, "{\"first\":1}");
    EXPECT_EQ(ledger().reply_count, replies);
    EXPECT_EQ(state.last_event, std::string("Stage left acknowledged its last reply; ") + c.next + " is still waiting.");

    for (const auto& n : c.own) data(n);
    // For the two reads this OK is again a trailing one, because their data has already completed
    // them; for OUTPUT_ON it is the acknowledgement itself. In no row may it remain as an early
    // OK, which would then end a later command.
    status("OK");
    EXPECT_FALSE(session().pending_command);
    EXPECT_FALSE(session().early_ok);
    if (c.payload_after) {
      EXPECT_EQ(session().last_response_command, c.next);
      EXPECT_EQ(session().last_response_payload, c.payload_after);
      EXPECT_EQ(ledger().reply_count, replies + 1);
    } else {
      EXPECT_EQ(state.last_event, std::string("Stage left acknowledged ") + c.next + ".");
    }
  }

  // Applied before the next command is pending, it is not stashed for that command.
  fresh();
  // The debt belongs to the finished reply and not to a pending command, so the OK settles it even
  // when nothing is pending.
  pend("GET_SYSTEM");
  data("{\"first\":1}");
  status("OK");
  EXPECT_FALSE(session().early_ok);
  EXPECT_EQ(state.last_event, "Stage left acknowledged its last reply.");
  status("OK");  // nothing owed any more: an overtaking acknowledgement again
  EXPECT_TRUE(session().early_ok);

  // A device that sent no status after its data: the next command's own data
  // came first, so the OK is that command's.
  fresh();
  // The debt from the first read is dropped when the next command's data arrives, because statuses
  // keep the order of the writes. Were it kept, the OK would be used up for the first read and
  // LIST_FILES would go on waiting.
  pend("GET_SYSTEM");
  data("{\"first\":1}");
  pend("LIST_FILES");
  data("{\"files\":");
  status("OK");
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(session().last_response_payload, "{\"files\":");
}

// Pieces are joined byte for byte, and only the finished reply is trimmed at its two ends.
// Trimming each piece would lose white space at the seams, which may lie inside a string.
TEST_F(LegacyNotificationsTest, ChunkedReplyKeepsChunksUntrimmedAndMarksItsKind) {
  pend("LIST_FILES");
  data("{\"files\": [\"a b\", ");
  EXPECT_EQ(session().buffered_response_kind, "LIST_FILES");
  data("\n\"c\"");
  EXPECT_EQ(state.response_buffers.at(kId), "{\"files\": [\"a b\", \n\"c\"");
  data("]}\n");
  EXPECT_EQ(session().last_response_payload, "{\"files\": [\"a b\", \n\"c\"]}");
}

// A chunked reply ends with the notification that closes its object; one that
// is no object once its braces close waits for its status word or end marker,
// whatever follows.
TEST_F(LegacyNotificationsTest, ChunkedRepliesEndWhenTheirObjectCloses) {
  // The rows place cuts where counting braces without regard for strings would go wrong, and check
  // after each chunk whether the command is still pending.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::size_t> completed_by;  // index of the chunk that completes it
    const char* ending;                       // sent after the chunks when none did
    std::string payload;
  };
  // In the first row the string opens in chunk 0 and closes in chunk 2, so the braces up to there
  // do not count and chunk 3 closes the object. In the second the backslash keeps the string open
  // past the cut. The text {bad} reaches depth zero without being an object, and the good object
  // after it cannot repair that: the reply then ends only by its marker or status.
  const Case cases[] = {
      {"braces inside a string", {"{\"s\":\"}", "}", "}\"", "}"}, 3, nullptr, "{\"s\":\"}}}\"}"},
      {"an escaped quote", {"{\"q\":\"\\\"", "}\"}"}, 1, nullptr, "{\"q\":\"\\\"}\"}"},
      {"nested", {"{\"a\":[{}", ",{\"b\":[]}", "]", "}\n"}, 3, nullptr, "{\"a\":[{},{\"b\":[]}]}"},
      {"a white space seam", {"{\"a\":1", "\n", " }"}, 2, nullptr, "{\"a\":1\n }"},
      {"UTF-8 in a string", {"{\"n\":\"caf", "\u00e9 \u2028\"", "}"}, 2, nullptr, "{\"n\":\"caf\u00e9 \u2028\"}"},
      {"no object at depth zero, then one", {"{bad}", "{\"a\":1}"}, std::nullopt, "", "{bad}{\"a\":1}"},
      {"a second object", {"{\"a\":1} {", "}"}, std::nullopt, "OK", "{\"a\":1} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend("GET_SHOW");
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      data(c.chunks[i]);
      const bool done = c.completed_by && i >= *c.completed_by;
      EXPECT_EQ(session().pending_command.has_value(), !done) << "after chunk " << i;
    }
    if (!c.completed_by) {
      // OK has to go through the status handler, since an OK sent as data is ignored for a chunked
      // read. Any other ending, such as the empty text, is sent as data and acts as the end
      // marker.
      if (std::string_view(c.ending) == "OK") status("OK"); else data(c.ending);
    }
    EXPECT_FALSE(session().pending_command);
    EXPECT_EQ(session().last_response_payload, c.payload);
    EXPECT_FALSE(state.response_buffers.contains(kId));
  }
}

// Early pieces go on being read where they stopped once the command they
// answer is pending.
TEST_F(LegacyNotificationsTest, AReplyBegunEarlyIsReadOnWhereItStopped) {
  // The brace inside the string checks that the position carried over includes being inside or
  // outside a string, not just the brace depth.
  data("{\"files\":[\"a}\"");
  data(",\"b\"");
  ASSERT_EQ(session().early_data_payload, "{\"files\":[\"a}\",\"b\"");
  EXPECT_FALSE(early_data_complete(state, kId, *session().early_data_payload));
  // The stash is emptied in the same step that hands its text over, so the pieces cannot be used a
  // second time. Afterwards they are the start of an ordinary chunked reply, and "]}" alone is
  // enough to close it.
  continue_reply_from_early_data(state, kId, *std::exchange(session().early_data_payload, std::nullopt));
  pend("LIST_FILES");
  data("]}");
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(session().last_response_payload, "{\"files\":[\"a}\",\"b\"]}");

  // An early object that is whole is the reply by itself.
  fresh();
  data("{\"t\":");
  data("1}");
  EXPECT_TRUE(early_data_complete(state, kId, *session().early_data_payload));
}

// Bytes are gathered without being judged: even a whole value leaves the command pending until the
// status comes, unlike text, which can complete a command by itself.
TEST_F(LegacyNotificationsTest, MessagePackRepliesBecomeJsonOnOk) {
  struct Case {
    const char* name;
    std::vector<std::string> notifications;  // hex of each data notification
    std::string json;
  };
  // JSON is narrower than MessagePack, and the rows fix how the rest is mapped. The key 1 becomes
  // "1", the bytes 01 02 become AQI=, and an extension keeps its type -1 while its data is
  // dropped. The 32-bit float nearest 0.1 shows its extra digits as a double, and a string that is
  // not UTF-8 becomes empty without failing the reply.
  const Case cases[] = {
      {"integer key", {"8101a161"}, R"({"1":"a"})"},
      {"bin as standard base64", {"81a162c4020102"}, R"({"b":"AQI="})"},
      {"ext keeps only its type", {"81a165d4ff00"}, R"({"e":{"__ext":-1}})"},
      {"float 32 widened", {"81a166ca3dcccccd"}, R"({"f":0.10000000149011612})"},
      {"str that is not UTF-8", {"81a173a2c328"}, R"({"s":""})"},
      // The value is the reply only when nothing follows it: the buffer ran into
      // another reply, and neither is taken for this one.
      {"a second value leaves none", {"81a17601", "81a17602"}, ""},
      {"a value split over two notifications", {"82a16101", "a162c3"}, R"({"a":1,"b":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend("GET_SHOW");
    for (const auto& n : c.notifications) msgpack(hex(n));
    EXPECT_EQ(session().pending_command, "GET_SHOW");
    status("OK");
    EXPECT_FALSE(session().pending_command);
    EXPECT_EQ(session().last_response_command, "GET_SHOW");
    EXPECT_EQ(session().last_response_payload, c.json);
    EXPECT_FALSE(state.msgpack_buffers.contains(kId));
  }
}

// The listener converts a finished MessagePack reply without the state lock:
// the status word hands it over with the command still pending, and the text
// completes that command only if nothing replaced it meanwhile.
TEST_F(LegacyNotificationsTest, AMessagePackReplyIsConvertedOutsideTheLock) {
  struct Case {
    const char* name;
    // Runs between the hand-over and the finish, standing for what other threads may do to the
    // state while the conversion holds no lock.
    std::function<void(BleServiceState&)> meanwhile;
    std::size_t max_text;
    std::optional<std::string> payload;  // none: no reply recorded
    std::optional<std::string> pending_after;
  };
  // The row that sends the same word again shows that a matching word is not enough: the new
  // GET_SHOW has its own number and must not be completed with the earlier reply. In the last row
  // {"v":1} takes 7 bytes against a limit of 6, so the command ends without a reply recorded.
  const Case cases[] = {
      {"completes its command", [](BleServiceState&) {}, 4096, R"({"v":1})", std::nullopt},
      {"the same word sent again",
       [](BleServiceState& s) { set_pending(s, s.sessions.front(), next_command_seq(s), "GET_SHOW"); }, 4096,
       std::nullopt, "GET_SHOW"},
      {"another command sent",
       [](BleServiceState& s) { set_pending(s, s.sessions.front(), next_command_seq(s), "GET_SYSTEM"); }, 4096,
       std::nullopt, "GET_SYSTEM"},
      {"the session dropped", [](BleServiceState& s) { s.sessions.clear(); }, 4096, std::nullopt, std::nullopt},
      {"too large once converted", [](BleServiceState&) {}, 6, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend("GET_SHOW");
    msgpack(hex("81a17601"));
    std::optional<MsgpackReplyToConvert> taken;
    // Passing a place for the bytes makes the handler hand them over instead of decoding them
    // itself. Calls without that argument, as in status(), decode and finish in the one call.
    apply_status_notification(state, kId, "OK", {}, &taken);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes, hex("81a17601"));
    EXPECT_EQ(session().pending_command, "GET_SHOW");
    // The bytes leave the shared buffer together with the hand-over, so that what arrives during
    // the conversion is not appended to a reply that is already finished.
    EXPECT_FALSE(state.msgpack_buffers.contains(kId));
    EXPECT_FALSE(session().last_response_payload);

    c.meanwhile(state);
    finish_msgpack_reply(state, *taken, v1_transport::decode_msgpack_buffer(taken->bytes, c.max_text));
    // The row ends here because session() needs a session to exist. The log line gives the device
    // id, since the name went with the session.
    if (state.sessions.empty()) {
      EXPECT_TRUE(logged("[msgpack] dropped the converted GET_SHOW reply from dev-1: the command it answers is no "
                         "longer pending"));
      continue;
    }
    EXPECT_EQ(session().last_response_payload, c.payload);
    EXPECT_EQ(session().pending_command, c.pending_after);
  }
}

// An undecodable reply still ends the command, with an empty payload, so that the command does not
// stay pending for good. One chunked and one single-data word are tried, as both must report it
// alike.
TEST_F(LegacyNotificationsTest, CorruptMessagePackCompletesEmptyAndSaysWhy) {
  for (const char* word : {"GET_SYSTEM", "GET_TIME"}) {
    SCOPED_TRACE(word);
    lines.clear();
    pend(word);
    msgpack(hex("92 01"));  // an array missing its second element
    status("OK");
    EXPECT_FALSE(session().pending_command);
    EXPECT_EQ(session().last_response_command, word);
    EXPECT_EQ(session().last_response_payload, "");
    EXPECT_FALSE(state.msgpack_buffers.contains(kId));
    const std::string start = std::string("Completed ") + word +
                              " response from Stage left with an empty payload: its MessagePack data could not be "
                              "decoded (";
    ASSERT_TRUE(state.last_event.starts_with(start)) << state.last_event;
    // The event is the fixed start, then the decoder's message, then a closing bracket and a full
    // stop; those last two characters are cut off. Taking the message from the event avoids fixing
    // its wording here while still requiring the log to carry the same one.
    const std::string error = state.last_event.substr(start.size(), state.last_event.size() - start.size() - 2);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(state.last_event.ends_with(")."));
    EXPECT_TRUE(logged(std::string("[msgpack] decode error for ") + word + " from Stage left: " + error));
  }
}

// While an upload is tracked, a stage ends when both its status and its data have arrived, in
// either order. The first of the two only changes the event text; the second produces the outcome.
TEST_F(LegacyNotificationsTest, UploadStagesNeedBothStatusAndData) {
  struct Case {
    const char* name;
    const char* pending;
    const char* tracker_command;
    std::optional<SetShowUploadStage> stage;
    bool data_first;
    const char* word;
    std::string waiting_event;
    // A successful outcome carries the stage's data. A failed one carries the error sentence with
    // the data appended, because that data holds the device's details.
    std::optional<SetShowUploadOutcome> outcome;
    std::string final_event;
  };
  const std::string progress = "{\"ok\":true}";
  using K = SetShowUploadStage::Kind;
  // The event names the stage, with its number for a chunk, and says "upload" when no stage has
  // been set. The progress text counts 11 bytes because the white space around it is trimmed
  // first.
  const Case cases[] = {
      {"data then OK", "SET_SHOW", "SET_SHOW", SetShowUploadStage{K::chunk, 0}, true, "OK",
       "Received SET_SHOW chunk 0 progress from Stage left (11 byte(s)); waiting for status acknowledgement.",
       SetShowUploadOutcome{true, progress}, "Stage left acknowledged SET_SHOW chunk 0."},
      {"data then ERROR", "SET_SHOW", "SET_SHOW", SetShowUploadStage{K::chunk, 0}, true, "ERROR",
       "Received SET_SHOW chunk 0 progress from Stage left (11 byte(s)); waiting for status acknowledgement.",
       SetShowUploadOutcome{false, "Stage left reported an error while handling SET_SHOW chunk 0: " + progress},
       "Stage left reported an error while handling SET_SHOW chunk 0: " + progress},
      {"OK then data", "SET_SHOW", "", SetShowUploadStage{K::begin, 0}, false, "OK",
       "Stage left acknowledged SET_SHOW begin; waiting for upload progress data.",
       SetShowUploadOutcome{true, progress}, "Stage left acknowledged SET_SHOW begin."},
      {"ERROR then data", "SAVE_FILE", "SAVE_FILE", SetShowUploadStage{K::end, 0}, false, "ERROR",
       "Stage left reported ERROR while handling SAVE_FILE end; waiting for upload error details.",
       SetShowUploadOutcome{false, "Stage left reported an error while handling SAVE_FILE end: " + progress},
       "Stage left reported an error while handling SAVE_FILE end: " + progress},
      {"no stage yet", "SET_SHOW", "SET_SHOW", std::nullopt, false, "OK",
       "Stage left acknowledged SET_SHOW upload; waiting for upload progress data.",
       SetShowUploadOutcome{true, progress}, "Stage left acknowledged SET_SHOW upload."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend(c.pending);
    // Upload progress is not part of a gathered reply, so text already in the buffer must come
    // through both notifications unchanged.
    state.response_buffers[kId] = "kept";
    auto& tracker = state.set_show_uploads[kId];
    tracker.stage = c.stage;
    tracker.command = c.tracker_command;

    auto send_data = [&] { data("  " + progress + "\n"); };
    if (c.data_first) send_data(); else status(c.word);
    EXPECT_EQ(state.last_event, c.waiting_event);
    // One half must not settle the stage: the sender could otherwise go on with the next chunk
    // while this one's status or data is still to come, and that would then be counted for the
    // wrong stage.
    EXPECT_FALSE(tracker.outcome);
    if (c.data_first) status(c.word); else send_data();

    EXPECT_EQ(tracker.outcome, c.outcome);
    EXPECT_EQ(tracker.last_data, progress);
    EXPECT_EQ(tracker.last_status, c.word);
    EXPECT_EQ(state.last_event, c.final_event);
    EXPECT_EQ(session().last_response_command, std::string(c.pending));
    EXPECT_EQ(session().last_response_payload, progress);
    // The upload sender ends the command itself.
    EXPECT_EQ(session().pending_command, c.pending);
    EXPECT_EQ(state.response_buffers.at(kId), "kept");
  }
}

// Being an upload word is not enough; it takes a tracker for the stage rules to apply. Without
// one, a single data notification completes SET_SHOW like any other reply.
TEST_F(LegacyNotificationsTest, UploadWordsWithoutTrackerTakeTheOrdinaryRoad) {
  pend("SET_SHOW");
  data("{\"saved\":true}");
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(session().last_response_payload, "{\"saved\":true}");

  // A tracker of a finished upload does not capture another command's replies.
  state.set_show_uploads[kId].command = "SET_SHOW";
  pend("GET_TIME");
  data("12:00");
  // Without this status the read would still be owed one, and the OK meant for PLAY below would be
  // spent on it, leaving PLAY pending.
  status("OK");  // the status that ends GET_TIME's reply
  EXPECT_EQ(session().last_response_payload, "12:00");
  EXPECT_FALSE(state.set_show_uploads.at(kId).last_data);
  pend("PLAY");
  status("OK");
  EXPECT_EQ(state.last_event, "Stage left acknowledged PLAY.");
  EXPECT_FALSE(state.set_show_uploads.at(kId).last_status);
}

// The cap is inclusive: a reply of exactly the limit is kept. Going past it drops what was
// gathered and ends the pending command, so a device that does not stop sending cannot make the
// buffers grow without bound.
TEST_F(LegacyNotificationsTest, RepliesPastTheCapAreDropped) {
  EXPECT_EQ(LegacyReplyLimits{}.max_reply_bytes, std::size_t{4} * 1024 * 1024);
  const LegacyReplyLimits small{.max_reply_bytes = 16};
  const std::string too_large = "Dropped the GET_SYSTEM reply from Stage left: the reply was too large (over 16 "
                                "byte(s)).";

  // Text chunks: exactly at the cap is kept, one byte past it is not.
  pend("GET_SYSTEM");
  // Marks the earlier reply, to show that a dropped one does not replace it with an empty or
  // partial payload.
  session().last_response_payload = "previous";
  data("{\"a\":\"0123456789", small);  // 16 bytes
  EXPECT_EQ(session().pending_command, "GET_SYSTEM");
  data("x", small);
  EXPECT_FALSE(session().pending_command);
  EXPECT_FALSE(session().buffered_response_kind);
  EXPECT_FALSE(state.response_buffers.contains(kId));
  EXPECT_EQ(session().last_response_payload, "previous");
  EXPECT_EQ(state.last_event, too_large);
  // The rest of the oversized reply finds no pending command and is stashed as early data, harmlessly.
  data("\"}", small);
  EXPECT_EQ(session().early_data_payload, "\"}");
  EXPECT_FALSE(state.response_buffers.contains(kId));

  // Text and MessagePack count together.
  session().early_data_payload.reset();
  pend("GET_SYSTEM");
  data("{\"a\":\"01234", small);  // 11 bytes
  msgpack(hex("a5 6162636465"), small);  // 6 more
  EXPECT_FALSE(session().pending_command);
  EXPECT_FALSE(state.response_buffers.contains(kId));
  EXPECT_FALSE(state.msgpack_buffers.contains(kId));
  EXPECT_EQ(state.last_event, too_large);

  // MessagePack that overtook its command loses its marker with its bytes.
  msgpack(Bytes(16, 0xc0), small);
  EXPECT_EQ(session().early_data_payload, "__msgpack__");
  // The marker must go together with the bytes. Left behind, it would promise the next command a
  // MessagePack reply that no longer exists. No command is pending, so the event speaks of data
  // and not of a named reply.
  msgpack(hex("c0"), small);
  EXPECT_FALSE(session().early_data_payload);
  EXPECT_FALSE(state.msgpack_buffers.contains(kId));
  EXPECT_EQ(state.last_event, "Dropped data from Stage left: the reply was too large (over 16 byte(s)).");

  // MessagePack whose JSON text would pass the cap ends the command the same
  // way, however few bytes it took; exactly at the cap it is the reply.
  state.msgpack_buffers.clear();
  session().early_data_payload.reset();
  pend("GET_SYSTEM");
  msgpack(hex("94 c0c0c0c0"), small);  // [null,null,null,null]: 21 bytes of text
  // Called directly because status() takes no limits and would apply the default cap. The cap
  // matters again at this point, since a few bytes can grow in conversion: 5 bytes here become 21
  // as text.
  apply_status_notification(state, kId, "OK", small);
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(session().last_response_payload, "previous");
  EXPECT_FALSE(state.msgpack_buffers.contains(kId));
  EXPECT_EQ(state.last_event,
            "Dropped the GET_SYSTEM reply from Stage left: the reply was too large (over 16 byte(s) as JSON).");
  // The ledger must give the size as the cause, so that this end can be told from an error that
  // the device itself reported.
  EXPECT_EQ(last_end(), ended("GET_SYSTEM", false, state.last_event, EndCause::oversized));
  pend("GET_SYSTEM");
  msgpack(hex("93 c0c0c0"), small);  // [null,null,null]: 16 bytes
  apply_status_notification(state, kId, "OK", small);
  EXPECT_EQ(session().last_response_payload, "[null,null,null]");

  // A device without a session cannot pile up bytes either.
  state.msgpack_buffers["ghost"] = Bytes(17, 0xc0);
  apply_msgpack_data_arrived(state, "ghost", small);
  EXPECT_FALSE(state.msgpack_buffers.contains("ghost"));
  EXPECT_EQ(state.last_event, "Dropped data from ghost: the reply was too large (over 16 byte(s)).");
}

// The failure has to reach the upload's tracker as well as the session, as the tracker's outcome
// is what the upload sender takes. Unlike an ordinary stage answer, which leaves the command to
// the sender, this also clears the pending command.
TEST_F(LegacyNotificationsTest, OversizedReplyDuringAnUploadFailsTheStage) {
  pend("SET_SHOW");
  auto& tracker = state.set_show_uploads[kId];
  tracker.stage = SetShowUploadStage{SetShowUploadStage::Kind::begin, 0};
  tracker.command = "SET_SHOW";
  msgpack(Bytes(17, 0xc0), {.max_reply_bytes = 16});
  const std::string text = "Dropped the SET_SHOW reply from Stage left: the reply was too large (over 16 byte(s)).";
  EXPECT_EQ(state.set_show_uploads.at(kId).outcome, (SetShowUploadOutcome{false, text, EndCause::oversized}));
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(state.last_event, text);
  EXPECT_TRUE(logged("[ble] " + text));
}

// Event texts fall back to the device id when the session has no name.
TEST_F(LegacyNotificationsTest, DeviceWithoutNameIsNamedById) {
  session().name.reset();
  pend("PLAY");
  status("OK");
  EXPECT_EQ(state.last_event, "dev-1 acknowledged PLAY.");
}

// A MessagePack reply and its status that both overtook their command: the
// bytes wait for the command instead of going with the early status.
TEST_F(LegacyNotificationsTest, AnEarlyStatusKeepsAnEarlyMessagePackReply) {
  msgpack(hex("81a17601"));
  EXPECT_EQ(session().early_data_payload, "__msgpack__");
  status("OK");
  EXPECT_TRUE(session().early_ok);
  EXPECT_EQ(state.msgpack_buffers.at(kId), hex("81a17601"));
  // With no MessagePack waiting, an early status still drops what was collected.
  fresh();
  // Text without a marker in the early stash is not a waiting reply but a leftover, so here the
  // early status does discard it.
  state.response_buffers[kId] = "{\"a\"";
  status("OK");
  EXPECT_TRUE(session().early_ok);
  EXPECT_FALSE(state.response_buffers.contains(kId));
}

// Statuses come in write order. A quick write written before a stage is
// answered before it; one written after a stage that has its own status
// already is answered next, before the next stage is written.
TEST_F(LegacyNotificationsTest, AStatusAfterAStageHasItsOwnIsTheQuickWrites) {
  using K = SetShowUploadStage::Kind;
  for (const bool quick_first : {true, false}) {
    SCOPED_TRACE(quick_first ? "quick write before the stage" : "quick write after the stage's answer");
    fresh();
    pend("SET_SHOW");
    state.set_show_uploads[kId].command = "SET_SHOW";
    // Does the bookkeeping of a quick write: it takes the next number and joins the queue of
    // writes whose status is still to come. When this is called relative to the stage's
    // preparation decides which of the two the next status answers.
    const auto owe_quick = [&] {
      const std::uint64_t seq = next_command_seq(state);
      state.quick_status_owed[kId].push_back(SentCommand{seq, "OUTPUT_OFF"});
      return seq;
    };
    std::uint64_t quick = 0;
    if (quick_first) quick = owe_quick();
    prepare_set_show_upload_stage(state, kId, SetShowUploadStage{K::chunk, 0});
    if (quick_first) status("OK");
    data(R"({"chunk":0})");
    status("OK");
    auto& tracker = state.set_show_uploads.at(kId);
    ASSERT_EQ(tracker.outcome, (SetShowUploadOutcome{true, R"({"chunk":0})"}));
    // The outcome is gone but the stage's status remains on the tracker. That is how the next OK
    // is known not to be the stage's, even though no outcome is waiting any more.
    tracker.outcome.reset();  // taken by the waiting sender
    if (!quick_first) {
      quick = owe_quick();
      status("OK");
    }
    EXPECT_FALSE(state.quick_status_owed.contains(kId));
    ASSERT_TRUE(last_end());
    // The number ties the end to this very quick write. SET_SHOW does not appear as an end, since
    // its stages do not end the command.
    EXPECT_EQ(ledger().recent_ends.back(), (models::CommandEnd{quick, "OUTPUT_OFF", true, EndCause::device, ""}));

    // The next stage has its own status.
    prepare_set_show_upload_stage(state, kId, SetShowUploadStage{K::chunk, 1});
    data(R"({"chunk":1})");
    status("OK");
    EXPECT_EQ(state.set_show_uploads.at(kId).outcome, (SetShowUploadOutcome{true, R"({"chunk":1})"}));
    EXPECT_EQ(session().pending_command, "SET_SHOW");
  }
}

// A read completed by its data still owes its status. An upload started
// before that status came must not take it for its first stage's.
TEST_F(LegacyNotificationsTest, TheStatusTrailingACompletedReplyIsNotAStages) {
  pend("GET_STORAGE");
  data(R"({"spiffs":1})");
  // Asserted because the rest proves nothing unless a status is really still owed when the upload
  // begins.
  ASSERT_TRUE(state.legacy_status_owed.contains(kId));
  pend("SET_SHOW");
  state.set_show_uploads[kId].command = "SET_SHOW";
  prepare_set_show_upload_stage(state, kId, SetShowUploadStage{SetShowUploadStage::Kind::begin, 0});
  status("OK");
  // Had the late OK been stored here, the data sent next would have completed the begin stage with
  // a status that answered GET_STORAGE, and the stage's own OK would have come after it was
  // settled.
  EXPECT_FALSE(state.set_show_uploads.at(kId).last_status);
  data(R"({"status":"ready"})");
  EXPECT_FALSE(state.set_show_uploads.at(kId).outcome);
  status("OK");
  EXPECT_EQ(state.set_show_uploads.at(kId).outcome, (SetShowUploadOutcome{true, R"({"status":"ready"})"}));
}

// A reply is classed by the first byte of its first data notification, and
// every piece after goes to the same buffer whatever its bytes: through the
// listener's own handling, a reply cut anywhere arrives whole.
TEST_F(LegacyNotificationsTest, AReplyCutAnywhereArrivesWhole) {
  using Json = nlohmann::json;
  const auto packed = [](const Json& value) { return Bytes(Json::to_msgpack(value)); };
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  struct Case {
    const char* name;
    const char* pending;
    Bytes reply;
    // Byte offsets at which one piece ends and the next begins. The end of the reply is added in
    // the loop, so an empty list sends the reply in one notification.
    std::vector<std::size_t> cuts;
    bool msgpack;
    std::optional<std::string> read;  // the reply as the page gets it; none when unreadable
  };
  const Json show = {{"name", "LATE"}, {"serial", "old manual"}, {"steps", {1, 2, 300}}};
  // In the first row é occupies bytes 12 and 13, so a cut at 13 splits it. In the packed object
  // byte 0 opens the map and byte 1 the first key, so the cuts 2 and 6 isolate the letters "name",
  // which must still join the MessagePack. The f that opens the plain sentence would be the number
  // 102 in MessagePack, yet the reply is text.
  const Case cases[] = {
      // Each side of the cut is invalid UTF-8 alone.
      {"text cut inside a character", "GET_SHOW", text(R"({"name":"Café"})"), {13}, false,
       R"({"name":"Café"})"},
      {"text cut into single bytes", "GET_SYSTEM", text(R"({"é":"ü"})"), {1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
       R"({"é":"ü"})"},
      // The second piece, "name", reads as text on its own.
      {"MessagePack whose later piece is text", "GET_SHOW", packed(show), {2, 6}, true, show.dump()},
      {"MessagePack cut inside a value", "GET_TRIGGER", packed(show), {1, 7, 19, 26}, true, show.dump()},
      {"single MessagePack reply in pieces", "GET_TIME", packed(Json{{"time", "12:00"}}), {3}, true,
       Json{{"time", "12:00"}}.dump()},
      // A text whose first byte would be a MessagePack number.
      {"plain text detail", "GET_STORAGE", text("file could not be read"), {}, false, "file could not be read"},
      {"text not UTF-8 whole", "GET_SHOW", text("{\"a\":\"\xff\"}"), {4}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pend(c.pending);
    // Follows the same two steps as the listener: apply the notification, then convert and finish
    // a MessagePack reply if one was handed back. Skipping the second step would leave such a
    // command pending after its OK.
    const auto notify = [&](std::string_view uuid, Bytes value) {
      auto applied = apply_notification(state, kId, platform::ble::Notification{std::string(uuid), std::move(value)},
                                        kMaxLegacyReplyBytes);
      if (auto& taken = applied.msgpack_reply) {
        finish_msgpack_reply(state, *taken, v1_transport::decode_msgpack_buffer(taken->bytes, taken->max_text));
      }
    };
    std::size_t at = 0;
    std::vector<std::size_t> cuts = c.cuts;
    cuts.push_back(c.reply.size());
    for (const std::size_t cut : cuts) {
      notify(gatt::legacy_data, Bytes(c.reply.begin() + at, c.reply.begin() + cut));
      at = cut;
    }
    // Finishes the MessagePack replies and any text not yet complete; for a text that its data
    // already completed it is just the trailing status. Either way one OK must leave nothing
    // pending.
    notify(gatt::legacy_status, text("OK"));

    EXPECT_FALSE(session().pending_command);
    ASSERT_TRUE(last_end());
    EXPECT_EQ(last_end()->ok, c.read.has_value()) << last_end()->detail;
    if (c.read && c.msgpack) {
      // Both sides are parsed so that values are compared and not spacing or member order. A
      // missing payload is read as null, which then fails the comparison against the expected
      // object.
      EXPECT_EQ(Json::parse(session().last_response_payload.value_or("null")), Json::parse(*c.read));
    } else if (c.read) {
      EXPECT_EQ(session().last_response_payload, c.read);
    } else {
      EXPECT_EQ(last_end()->cause, EndCause::unreadable);
      // Text that is not valid UTF-8 as a whole ends the read as unreadable with an empty payload.
      // This is judged on the joined reply, as a single piece may be invalid merely because of
      // where it was cut.
      EXPECT_EQ(last_end()->detail, "Completed GET_SHOW response from Stage left with an empty payload: its text is "
                                    "not valid UTF-8.");
    }
    // The session notes the format by how the reply was classed, so a text reply must not leave it
    // at "msgpack", even when one of its pieces was not valid UTF-8 by itself.
    EXPECT_EQ(session().protocol_format == "msgpack", c.msgpack);
    EXPECT_FALSE(state.msgpack_buffers.contains(kId));
    EXPECT_FALSE(state.response_buffers.contains(kId));
  }
}

}  // namespace
}  // namespace zelvo::device_service::test
