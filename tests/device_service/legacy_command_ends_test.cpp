// How legacy commands end under the notification handlers: each end counted
// once with its cause, a quick write's status kept apart from the command's,
// and the statuses owed (or not) between one command and the next.

#include <gtest/gtest.h>

#include "legacy_notifications_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

// Every way a command ends raises the end count once and names the end; a
// progress reply, an early status and the status trailing a completed reply
// end nothing.
TEST_F(LegacyNotificationsTest, EveryEndIsCountedOnceWithItsOutcome) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::uint64_t ends;                    // how many ended in the steps
    std::optional<models::CommandEnd> last;  // the last end, none when `ends` is 0
  };
  const LegacyReplyLimits small{.max_reply_bytes = 16};
  const std::string decode_failure_start =
      "Completed GET_SHOW response from Stage left with an empty payload: its MessagePack data could not be decoded (";
  const std::vector<Case> cases = {
      {"a chunked reply completed by its object",
       [&] {
         pend("GET_SYSTEM");
         data("{\"name\":");
         data("\"a\"}");
       },
       1, ended("GET_SYSTEM", true, "")},
      {"a chunked reply completed by its OK",
       [&] {
         pend("LIST_FILES");
         data("{\"files\":");
         status("OK");
       },
       1, ended("LIST_FILES", true, "")},
      {"a single data reply, after its progress",
       [&] {
         pend("OTA_BEGIN");
         data("{\"status\":\"progress\"}");
         data("{\"status\":\"done\"}");
       },
       1, ended("OTA_BEGIN", true, "")},
      {"progress alone", [&] { pend("OTA_BEGIN"), data("{\"status\":\"downloading\"}"); }, 0, std::nullopt},
      {"a MessagePack reply",
       [&] {
         pend("GET_SHOW");
         msgpack(hex("8101a161"));
         status("OK");
       },
       1, ended("GET_SHOW", true, "")},
      {"a bare OK", [&] { pend("OUTPUT_ON"), status("OK"); }, 1, ended("OUTPUT_ON", true, "")},
      {"an ERROR",
       [&] { pend("SET_VOLUME"), status("ERROR"); },
       1, ended("SET_VOLUME", false, "Stage left reported an error while handling SET_VOLUME.")},
      {"an ERROR for a read",
       [&] {
         pend("GET_SYSTEM");
         data("{\"name\":");
         status("ERROR");
       },
       1, ended("GET_SYSTEM", false, "Stage left reported an error while handling GET_SYSTEM.")},
      {"the OK trailing a completed reply ends nothing new",
       [&] {
         pend("GET_TIME");
         data("{\"t\":1}");
         pend("OUTPUT_ON");
         status("OK");
       },
       1, ended("GET_TIME", true, "")},
      {"nor does an ERROR trailing it",
       [&] {
         pend("GET_TIME");
         data("{\"t\":1}");
         pend("OUTPUT_ON");
         status("ERROR");
       },
       1, ended("GET_TIME", true, "")},
      {"then the next command's own OK ends it",
       [&] {
         pend("GET_TIME");
         data("{\"t\":1}");
         pend("OUTPUT_ON");
         status("OK");
         status("OK");
       },
       2, ended("OUTPUT_ON", true, "")},
      {"a status with no command pending", [&] { status("OK"), status("ERROR"); }, 0, std::nullopt},
      {"a status word other than OK or ERROR", [&] { pend("OUTPUT_ON"), status("BUSY"); }, 0, std::nullopt},
      {"an oversized reply",
       [&] {
         pend("GET_SYSTEM");
         data("{\"a\":\"0123456789", small);
         data("xy", small);
       },
       1,
       ended("GET_SYSTEM", false,
             "Dropped the GET_SYSTEM reply from Stage left: the reply was too large (over 16 byte(s)).",
             EndCause::oversized)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.steps();
    EXPECT_EQ(ledger().end_count, c.ends);
    EXPECT_EQ(last_end(), c.last);
  }

  // A reply that cannot be decoded ends its command as failed, saying why.
  fresh();
  pend("GET_SHOW");
  msgpack(hex("92 01"));
  status("OK");
  ASSERT_TRUE(last_end());
  EXPECT_EQ(ledger().end_count, 1u);
  EXPECT_FALSE(last_end()->ok);
  EXPECT_EQ(last_end()->detail, state.last_event);
  EXPECT_TRUE(last_end()->detail.starts_with(decode_failure_start)) << last_end()->detail;

  // A reply's value with bytes after it is none either: the buffer ran into
  // the start of another reply (or began inside one), and its first value,
  // here {"1":"a"} or the number 117, is not this read's reply.
  for (const char* bytes : {"8101a161 75a6", "75 a66d616e75616c"}) {
    SCOPED_TRACE(bytes);
    fresh();
    pend("GET_SHOW");
    msgpack(hex(bytes));
    status("OK");
    ASSERT_TRUE(last_end());
    EXPECT_EQ(last_end()->cause, EndCause::unreadable);
    EXPECT_EQ(session().last_response_payload.value_or(""), "");
  }
}

// A data command that ended before its whole reply came leaves the controller
// possibly still sending it: the next legacy write owes a wait for quiet. An
// end by the device's own status with its reply whole owes none.
TEST_F(LegacyNotificationsTest, AReadEndedBeforeItsWholeReplyOwesQuiet) {
  const LegacyReplyLimits small{.max_reply_bytes = 16};
  struct Case {
    const char* name;
    std::function<void()> steps;
    EndCause cause;
    bool owed;
  };
  const std::vector<Case> cases = {
      // An OK inside the chunked reply (a quick write's) cuts it.
      {"cut by an OK inside it", [&] { pend("GET_SHOW"), msgpack(hex("82a16101")), status("OK"); },
       EndCause::unreadable, true},
      {"given up for its size (MessagePack)",
       [&] { pend("GET_SHOW"), msgpack(Bytes(17, 0xc0), small); }, EndCause::oversized, true},
      {"given up for its size (text)",
       [&] { pend("GET_SYSTEM"), data("{\"a\":\"0123456789", small), data("xy", small); }, EndCause::oversized,
       true},
      {"a whole MessagePack reply", [&] { pend("GET_SHOW"), msgpack(hex("8101a161")), status("OK"); },
       EndCause::device, false},
      {"a whole text reply", [&] { pend("GET_SYSTEM"), data("{\"a\":1}"); }, EndCause::device, false},
      {"an ERROR", [&] { pend("GET_SYSTEM"), status("ERROR"); }, EndCause::device, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.steps();
    ASSERT_TRUE(last_end());
    EXPECT_EQ(last_end()->cause, c.cause);
    EXPECT_EQ(ledger().quiet_owed, c.owed);
  }
}

// A quick write's status is its own: the command waiting at the time, or sent
// just after it, is not ended by it, and it is recorded as the quick write's
// own end (by its number).
TEST_F(LegacyNotificationsTest, AQuickWritesStatusEndsNoCommand) {
  std::uint64_t quick = 0;
  auto quick_write = [&] {
    quick = next_command_seq(state);
    state.quick_status_owed[kId].push_back(SentCommand{quick, "OUTPUT_OFF"});
  };
  auto command = [&](std::string word) { state.legacy_command_numbers[kId] = pend(std::move(word)); };

  // The quick write went first: its OK comes first and the read stays pending.
  for (const char* word : {"GET_SYSTEM", "OUTPUT_ON", "GET_TIME"}) {
    SCOPED_TRACE(word);
    fresh();
    quick_write();
    command(word);
    status("OK");
    EXPECT_EQ(session().pending_command, word);
    ASSERT_EQ(ledger().end_count, 1u);
    EXPECT_EQ(ledger().recent_ends.back(), (models::CommandEnd{quick, "OUTPUT_OFF", true, EndCause::device, ""}));
    EXPECT_EQ(state.last_event, std::string("Stage left acknowledged a quick command; ") + word + " is still waiting.");
    EXPECT_FALSE(state.quick_status_owed.contains(kId));
  }
  // An ERROR for the quick write fails nothing either.
  fresh();
  quick_write();
  command("SET_VOLUME");
  status("ERROR");
  EXPECT_EQ(session().pending_command, "SET_VOLUME");
  EXPECT_EQ(ledger().recent_ends.back().seq, quick);
  EXPECT_FALSE(ledger().recent_ends.back().ok);
  status("OK");
  EXPECT_EQ(last_end(), (ended("SET_VOLUME", true, "")));

  // Sent while a command waits, its status comes after that command's: the
  // first OK is the command's, the second no early acknowledgement.
  fresh();
  command("OUTPUT_ON");
  quick_write();
  status("OK");
  EXPECT_EQ(last_end(), (ended("OUTPUT_ON", true, "")));
  status("OK");
  EXPECT_FALSE(session().early_ok);
  EXPECT_EQ(ledger().end_count, 2u);
  EXPECT_EQ(ledger().recent_ends.back().seq, quick);
  EXPECT_FALSE(state.quick_status_owed.contains(kId));

  // Sent while a read waits, its status comes before the read's, which follows
  // the read's reply: that reply, paced or late, is not cut by it, and the
  // read ends whole with its own status. Its ERROR fails only the quick write.
  for (const char* answer : {"OK", "ERROR"}) {
    SCOPED_TRACE(answer);
    fresh();
    command("GET_SHOW");
    quick_write();
    msgpack(hex("82a16101"));
    status(answer);
    EXPECT_EQ(session().pending_command, "GET_SHOW");
    EXPECT_EQ(ledger().recent_ends.back(),
              (models::CommandEnd{quick, "OUTPUT_OFF", answer == std::string("OK"), EndCause::device,
                                  answer == std::string("OK") ? "" : "Stage left reported an error while handling OUTPUT_OFF."}));
    msgpack(hex("a162c3"));
    status("OK");
    EXPECT_EQ(last_end(), (ended("GET_SHOW", true, "")));
    EXPECT_EQ(session().last_response_payload, R"({"a":1,"b":true})");
    EXPECT_EQ(ledger().end_count, 2u);
  }
  // Nor does it end a text read with nothing before its reply came.
  fresh();
  command("GET_SYSTEM");
  quick_write();
  status("OK");
  EXPECT_EQ(session().pending_command, "GET_SYSTEM");
  data(R"({"name":"x"})");
  EXPECT_EQ(last_end(), (ended("GET_SYSTEM", true, "")));
  EXPECT_EQ(session().last_response_payload, R"({"name":"x"})");

  // Written while a command's write is under way (not pending yet): the
  // command's status comes first and is stashed as early for it.
  fresh();
  state.legacy_command_numbers[kId] = next_command_seq(state);
  state.legacy_sends_in_flight.insert(kId);
  quick_write();
  status("OK");
  EXPECT_TRUE(session().early_ok);
  EXPECT_EQ(state.quick_status_owed.at(kId).size(), 1u);
}

// Statuses come in the order of the writes: once a later command's data
// arrives, a quick write's status that never came is not waited for, so the
// command's own status ends it.
TEST_F(LegacyNotificationsTest, AQuickStatusStillOwedIsForgivenByALaterCommandsData) {
  const std::uint64_t quick = next_command_seq(state);
  state.quick_status_owed[kId].push_back(SentCommand{quick, "OUTPUT_OFF"});
  const std::uint64_t read = pend("GET_SYSTEM");
  state.legacy_command_numbers[kId] = read;
  data(R"({"name":"x"})");
  EXPECT_FALSE(state.quick_status_owed.contains(kId));
  EXPECT_EQ(ledger().recent_ends.back(), (models::CommandEnd{read, "GET_SYSTEM", true, EndCause::device, ""}));
  // The read's trailing OK is its own, and the next command's OK ends that one.
  const std::uint64_t next = pend("SET_VOLUME");
  state.legacy_command_numbers[kId] = next;
  status("OK");
  EXPECT_EQ(session().pending_command, "SET_VOLUME");
  status("OK");
  EXPECT_EQ(ledger().recent_ends.back(), (models::CommandEnd{next, "SET_VOLUME", true, EndCause::device, ""}));
}

// What arrives between the end of one command and the next being pending:
// a trailing status is owed only for a reply completed before its status
// came, and an ERROR overtaking its write is kept for that write as an OK is.
TEST_F(LegacyNotificationsTest, ATrailingStatusIsOwedOnlyWhenTheReplyCameFirst) {
  // OK before the data of a single-data read: the next command's ERROR is its own.
  pend("GET_TIME");
  status("OK");
  data(R"({"t":1})");
  EXPECT_FALSE(state.legacy_status_owed.contains(kId));
  const std::uint64_t next = pend("SET_VOLUME");
  status("ERROR");
  EXPECT_FALSE(session().pending_command);
  EXPECT_EQ(ledger().recent_ends.back(),
            (models::CommandEnd{next, "SET_VOLUME", false, EndCause::device,
                                "Stage left reported an error while handling SET_VOLUME."}));

  // Data first: its OK still comes and must not end the next command.
  fresh();
  pend("GET_TIME");
  data(R"({"t":1})");
  EXPECT_TRUE(state.legacy_status_owed.contains(kId));
  pend("SET_VOLUME");
  status("ERROR");
  EXPECT_EQ(session().pending_command, "SET_VOLUME");

  // An ERROR with nothing pending is kept for the command being written.
  fresh();
  status("ERROR");
  EXPECT_TRUE(ledger().early_error);
  EXPECT_EQ(ledger().end_count, 0u);
  EXPECT_EQ(state.last_event, "[race] Early ERROR from Stage left stashed \u2014 pending_command not yet set.");
}

}  // namespace
}  // namespace zelvo::device_service::test
