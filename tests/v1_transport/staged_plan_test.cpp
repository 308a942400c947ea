/*
 * Covers the two ways of sending a file in stages. Command text is first parsed into a word, a
 * path and a payload. From that, one side plans binary frames, which the tests decode again to
 * check their fields, and the other builds text commands sized to the Bluetooth write type. In
 * both, a begin step announces the payload's length, chunks numbered from 0 carry it in order, an
 * end step closes it, and a cancel is prepared separately.
 */
#include "v1_transport/staged_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"
#include "test_hex.hpp"

namespace zelvo::v1_transport {
namespace {

namespace framing = adoption::framing;
namespace tags = adoption::framing::tags;
using testing::hex;

using Request = SetShowUploadRequest;

// After the word and its colon comes either the payload, known by an opening brace after optional
// blanks, or a path, a colon and then such a payload. That is why "a.json:[1]" gives no request.
// The path is trimmed and gets its slash, and without one the default depends on the word. Colons
// inside the payload split nothing. Texts of the single stages, BEGIN, CHUNK, END and CANCEL, are
// not whole files and give nullopt.
TEST(ParseFileUploadRequest, WholeFileCommandsOnly) {
  struct Case {
    std::string word;
    std::string text;
    std::optional<Request> request;
  };
  const std::vector<Case> cases{
      {"SET_SHOW", "SET_SHOW:{\"a\":1}", Request{"SET_SHOW", "/show.json", "{\"a\":1}"}},
      {"SET_SHOW", "SET_SHOW:  {}", Request{"SET_SHOW", "/show.json", "  {}"}},  // kept as typed
      {"SAVE_FILE", "SAVE_FILE:{}", Request{"SAVE_FILE", "/file.json", "{}"}},
      {"SET_SHOW", "SET_SHOW:shows/night.json:{}", Request{"SET_SHOW", "/shows/night.json", "{}"}},
      {"SET_SHOW", "SET_SHOW: /x.json :\n{}", Request{"SET_SHOW", "/x.json", "\n{}"}},
      {"SET_SHOW", "SET_SHOW::{}", Request{"SET_SHOW", "/", "{}"}},
      {"SAVE_FILE", "SAVE_FILE:/a.json:{\"p\":\"b:c\"}",
       Request{"SAVE_FILE", "/a.json", "{\"p\":\"b:c\"}"}},
      {"SET_SHOW", "SET_SHOW:a.json:[1]", std::nullopt},
      {"SET_SHOW", "SET_SHOW:a.json", std::nullopt},
      {"SET_SHOW", "SET_SHOW:END", std::nullopt},
      {"SET_SHOW", "SET_SHOW:CANCEL", std::nullopt},
      {"SET_SHOW", "SET_SHOW:BEGIN:/s.json:{", std::nullopt},
      {"SET_SHOW", "SET_SHOW:CHUNK:0:{}", std::nullopt},
      {"SET_SHOW", "set_show:{}", std::nullopt},  // the word is matched as typed
      {"SET_SHOW", "SET_SHOW", std::nullopt},
      {"SET_SHOW", "SET_SHOWX:{}", std::nullopt},
      {"OTA", "OTA:END", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_file_upload_request(c.word, c.text), c.request) << c.text;
  }
}

// SAVE_FILE has no stages of its own here, so its request is carried by the word SET_SHOW and the
// path alone tells the files apart. The name passed in is upper case, but the text is matched as
// typed: in "save_file:{}" the word isn't recognised and ends up as the path.
TEST(LegacyStagedUploadRequest, SaveFileKeepsItsOwnPathUnderTheShowWord) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Request> request;
  };
  const std::vector<Case> cases{
      // Without a path the file must not land on the controller's show.
      {"SAVE_FILE", "SAVE_FILE:{\"x\":1}", Request{"SET_SHOW", "/file.json", "{\"x\":1}"}},
      {"SAVE_FILE", "SAVE_FILE:/a.json:{}", Request{"SET_SHOW", "/a.json", "{}"}},
      {"SAVE_FILE", "save_file:{}", Request{"SET_SHOW", "/save_file", "{}"}},
      {"SAVE_FILE", "SAVE_FILE:END", std::nullopt},
      {"SET_SHOW", "SET_SHOW:{}", Request{"SET_SHOW", "/show.json", "{}"}},
      {"SET_SHOW", "SET_SHOW:CHUNK:0:{}", std::nullopt},
      {"OTA", "OTA:{}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy_staged_upload_request(c.name, c.text), c.request) << c.text;
  }
}

// Order of the members: begin, chunk, end, cancel.
constexpr StagedUploadOps kSetShowOps{0x19, 0x1A, 0x1B, 0x1C};
constexpr StagedUploadOps kSaveFileOps{0x21, 0x22, 0x23, 0x24};

TEST(PlanV1StagedUpload, ChunksOfTwoHundredBytesInSequence) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;
  };
  // The lengths sit around the chunk size: 200 gives one full chunk with no empty one after it,
  // 201 spills a single byte, and 0 gives no chunk, just begin and end.
  for (const Case& c :
       std::vector<Case>{{450, {200, 200, 50}}, {200, {200}}, {201, {200, 1}}, {0, {}}}) {
    std::string payload(c.length, 'x');
    // The letters repeat every 26 bytes, and 200 is no multiple of 26, so the chunks start with
    // different letters (a, s, k) and a swapped pair would show in the joined text.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const auto plan =
        plan_v1_staged_upload("SET_SHOW", {"SET_SHOW", "/show.json", payload}, kSetShowOps);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->payload_length, c.length);
    EXPECT_EQ(plan->chunk_count, c.chunks.size());
    // Begin and end account for the 2; the cancel frame is kept outside the list. This must hold
    // before the loop indexes frames[k + 1].
    ASSERT_EQ(plan->frames.size(), c.chunks.size() + 2);

    std::string joined;
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      // Labels count from 1 for the reader, whereas the sequence number in the frame counts from
      // 0.
      const StagedFrame& f = plan->frames[k + 1];
      EXPECT_EQ(f.stage_label,
                "chunk " + std::to_string(k + 1) + "/" + std::to_string(c.chunks.size()));
      EXPECT_EQ(f.opcode, 0x1A);
      const auto decoded = framing::decode_frame(f.frame);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->op, 0x1A);
      EXPECT_EQ(decoded->find(tags::kChunkSeq)->value,
                (Bytes{0, 0, 0, static_cast<std::uint8_t>(k)}));
      const Bytes& data = decoded->find(tags::kChunkData)->value;
      EXPECT_EQ(data.size(), c.chunks[k]);
      joined.append(as_text(data));
      // A full chunk takes 2 bytes of frame head, 3 + 4 for the sequence field and 3 + 200 for the
      // data field, 212 in all. A larger chunk size has to stay within the 224.
      EXPECT_LE(f.frame.size(), 212u);  // fits a sealed frame's 224-byte plaintext
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(plan->frames.back().stage_label, "end");
    EXPECT_EQ(plan->frames.back().frame, hex("01 1B"));
    EXPECT_EQ(plan->cancel.stage_label, "cancel");
    EXPECT_EQ(plan->cancel.frame, hex("01 1C"));
  }
}

TEST(PlanV1StagedUpload, BeginCarriesMetadataAndTotalLength) {
  const auto show = plan_v1_staged_upload(
      "SET_SHOW", {"SET_SHOW", "/show.json", std::string(450, 'x')}, kSetShowOps);
  ASSERT_TRUE(show);
  const StagedFrame& begin = show->frames.front();
  EXPECT_EQ(begin.stage_label, "begin");
  EXPECT_EQ(begin.opcode, 0x19);
  const auto decoded = framing::decode_frame(begin.frame);
  ASSERT_TRUE(decoded);
  // The metadata differs by command: a show sends its filename, while SAVE_FILE sends a path and a
  // storage member.
  EXPECT_EQ(as_text(decoded->find(tags::kJson)->value), R"({"filename":"/show.json"})");
  // 450 is 0x01C2, written in four bytes with the high byte first.
  EXPECT_EQ(decoded->find(tags::kTotalLength)->value, hex("00 00 01 C2"));
  // The plan leaves out the optional digest, so the tag must be absent, not empty.
  EXPECT_EQ(decoded->find(tags::kSha256), nullptr);

  const auto file =
      plan_v1_staged_upload("SAVE_FILE", {"SAVE_FILE", "/a \"b\".json", "{}"}, kSaveFileOps);
  ASSERT_TRUE(file);
  const auto file_begin = framing::decode_frame(file->frames.front().frame);
  ASSERT_TRUE(file_begin);
  EXPECT_EQ(file->frames.front().opcode, 0x21);
  EXPECT_EQ(as_text(file_begin->find(tags::kJson)->value),
            R"({"path":"/a \"b\".json","storage":"sd"})");
}

// Measures what follows the third colon, the end of a prefix such as "SET_SHOW:CHUNK:0:". Later
// colons belong to the piece and don't matter, but the command word itself must hold none.
std::vector<std::size_t> piece_lengths(const std::vector<std::string>& commands) {
  std::vector<std::size_t> lengths;
  for (const std::string& command : commands) {
    const std::size_t third = command.find(':', command.find(':', command.find(':') + 1) + 1);
    lengths.push_back(command.size() - third - 1);
  }
  return lengths;
}

TEST(LegacyStageCommands, BeginEndCancelTexts) {
  const Request request{"SET_SHOW", "/shows/a.json", "{\"\u00E9\":1}"};
  EXPECT_EQ(build_set_show_upload_begin_command(request), "SET_SHOW:BEGIN:/shows/a.json:8");
  EXPECT_EQ(build_set_show_upload_end_command(request), "SET_SHOW:END");
  EXPECT_EQ(build_set_show_upload_cancel_command(request), "SET_SHOW:CANCEL");
}

// The prefix counts against the budget. With response, 512 less the 17 bytes of
// "SET_SHOW:CHUNK:0:" leaves 495 per piece. Without response the pieces are 492, a budget of 509.
TEST(LegacyStageCommands, ChunksFillTheBudgetOfTheWriteType) {
  const Request request{"SET_SHOW", "/show.json", std::string(1000, 'a')};
  const auto with_response = build_set_show_upload_chunk_commands(request, false);
  ASSERT_TRUE(with_response);
  EXPECT_EQ(piece_lengths(*with_response), (std::vector<std::size_t>{495, 495, 10}));
  EXPECT_EQ(with_response->front().substr(0, 17), "SET_SHOW:CHUNK:0:");
  EXPECT_EQ((*with_response)[2].substr(0, 17), "SET_SHOW:CHUNK:2:");
  for (const std::string& c : *with_response) EXPECT_LE(c.size(), 512u);

  const auto without_response = build_set_show_upload_chunk_commands(request, true);
  ASSERT_TRUE(without_response);
  EXPECT_EQ(piece_lengths(*without_response), (std::vector<std::size_t>{492, 492, 16}));

  // An empty payload is no error; it simply yields no chunk commands.
  const auto empty = build_set_show_upload_chunk_commands({"SET_SHOW", "/show.json", ""}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(LegacyStageCommands, ChunksNeverSplitACharacter) {
  // 494 ASCII bytes, then a 3-byte character straddling the 495-byte room.
  const std::string payload = std::string(494, 'a') + "\u20AC" + "tail";
  const auto chunks =
      build_set_show_upload_chunk_commands({"SET_SHOW", "/show.json", payload}, false);
  ASSERT_TRUE(chunks);
  // The character moves whole into the second chunk, which then holds 3 + 4 bytes, and the first
  // stays one byte short of its room.
  EXPECT_EQ(piece_lengths(*chunks), (std::vector<std::size_t>{494, 7}));
  EXPECT_EQ((*chunks)[1], "SET_SHOW:CHUNK:1:\u20ACtail");
}

// Three ways to run out of room, told apart by their messages. Without response the prefix takes
// 501 + 9 = 510 bytes, over the budget of 509. With response 503 + 9 = 512 uses the budget up
// exactly, leaving zero. With 501 + 9 = 510 two bytes remain, too few for a character of three, so
// no cut is possible.
TEST(LegacyStageCommands, BudgetFailures) {
  struct Case {
    std::string command;
    std::string payload;
    bool without_response;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::string(501, 'W'), "{}", true,
       std::string(501, 'W') +
           " chunk prefix for index 0 exceeds the without-response BLE payload budget."},
      // The prefix of index 0 is the command word and ":CHUNK:0:", 9 bytes.
      {std::string(503, 'W'), "{}", false, "SET_SHOW chunk budget is zero bytes."},
      {std::string(501, 'W'), "\u20AC", false,
       "Unable to split SET_SHOW payload on a UTF-8 boundary."},
  };
  for (const Case& c : cases) {
    const auto chunks = build_set_show_upload_chunk_commands({c.command, "/show.json", c.payload},
                                                             c.without_response);
    ASSERT_FALSE(chunks) << c.error;
    EXPECT_EQ(chunks.error(), c.error);
  }
}

}  // namespace
}  // namespace zelvo::v1_transport
