/*
 * Checks an incremental detector of one complete JSON object against a table of texts cut into
 * pieces. The tracker gets the whole text so far on each call, not just the new piece, and answers
 * whether that text is now one object; hopeless() is expected where no further bytes could make it
 * one. One test compares it with verdicts written in the table, the next with a plain parse of the
 * same texts at every cut, and the last with a text that shrinks between calls.
 */
#include "v1_transport/json_object_tracker.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "v1_transport/command_text.hpp"

namespace zelvo::v1_transport {
namespace {

// The check the tracker stands in for, over the whole text at once.
bool whole_text_is_one_object(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The empty test comes first because front() and back() are undefined on an empty view. The NUL
  // test is needed because nlohmann's lexer takes a NUL outside a string as the end of input:
  // {"a":1} followed by NUL and x} starts and ends with a brace and would be accepted on its first
  // seven bytes.
  return !trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}' &&
         trimmed.find('\0') == std::string_view::npos && nlohmann::json::accept(trimmed);
}

struct Case {
  const char* name;
  // Joined in order these give the full text; complete must have one entry for each of them.
  std::vector<std::string> pieces;
  std::vector<bool> complete;  // after each piece
  // Checked once, after the last piece; the default suits rows that end in a complete object.
  bool hopeless_at_end = false;
};

const std::vector<Case>& cases() {
  // A character cut after the object holds the verdict at false until its last byte. After {} the
  // bytes e3 80 wait and a further 80 makes U+3000, white space, so the object is complete; e3 81
  // 82 is a letter, so that row ends hopeless.
  static const std::vector<Case> all = {
      {"one piece", {"{\"a\":1}"}, {true}},
      {"empty object, white space around", {" \n", "{", "}", "\t\r\n "}, {false, false, true, true}},
      {"escaped quote and brace inside a string", {"{\"a\":\"q\\\"}", "\"}"}, {false, true}},
      {"an escaped backslash ends before the quote", {"{\"a\":\"\\", "\\\"}"}, {false, true}},
      {"escape split from what it escapes", {"{\"a\":\"\\", "\"}", "\"}"}, {false, false, true}},
      {"brackets inside strings do not count", {"{\"[\":\"{{[[\"", ",\"b\":[{}]}"}, {false, true}},
      {"nested depth", {"{\"a\":[{\"b\":{}}", "]", "}"}, {false, false, true}},
      {"a string whose pieces end in a brace", {"{\"s\":\"}", "}}", "}", "\"}"}, {false, false, false, true}},
      {"invalid at depth zero, then a valid object", {"{a}", " {\"b\":1}"}, {false, false}, true},
      {"a second object after the first", {"{}", "{}"}, {true, false}, true},
      {"one object, then anything but white space", {"{\"a\":1}", "x", " "}, {true, false, false}, true},
      {"brackets that do not match", {"{\"a\":[1}", "]}"}, {false, false}, true},
      {"an array is not an object", {"[{}]"}, {false}, true},
      {"a text before the object", {"x{}"}, {false}, true},
      {"a string is not an object", {"\"{}\""}, {false}, true},
      {"a piece with no bytes", {"{\"a\":", "", "2}"}, {false, false, true}},
      {"Unicode white space at both ends", {"\u00a0\u3000{}\u2028", "\u0085"}, {true, true}},
      {"UTF-8 split inside a string", {"{\"e\":\"\xc3", "\xa9\"}"}, {false, true}},
      {"UTF-8 white space split before the object", {"\xc2", "\xa0{}"}, {false, true}},
      {"UTF-8 white space split after the object", {"{}\xe3\x80", "\x80"}, {false, true}},
      {"a split sequence after the object that is no white space", {"{}\xe3", "\x81\x82"}, {false, false}, true},
      {"an invalid byte after the object", {"{}\xff"}, {false}, true},
      {"a zero-width space is not white space", {"\u200b{}"}, {false}, true},
      {"NUL outside a string", {"{\"a\":1", std::string("\0}", 2)}, {false, false}, true},
      {"NUL after the object", {"{\"a\":1}", std::string("\0x}", 3)}, {true, false}, true},
      {"invalid UTF-8 inside a string", {"{\"a\":\"\xc3(\"}"}, {false}, true},
  };
  return all;
}

TEST(JsonObjectTracker, FollowsAReplyPieceByPiece) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Stops here on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(c.pieces.size(), c.complete.size());
    JsonObjectTracker tracker;
    std::string text;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      text += c.pieces[i];
      EXPECT_EQ(tracker.update(text), c.complete[i]) << "after piece " << i;
      // The stored verdict must match what update just returned.
      EXPECT_EQ(tracker.complete(), c.complete[i]);
    }
    EXPECT_EQ(tracker.hopeless(), c.hopeless_at_end);
  }
}

// However a text is cut, every prefix gets the whole-text verdict: fed a byte
// at a time, and in two pieces at every place.
TEST(JsonObjectTracker, AgreesWithTheWholeTextCheckWhereverPiecesEnd) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& piece : c.pieces) text += piece;
    JsonObjectTracker bytewise;
    // Starts at 0 so that the empty text is checked too, and ends at the full text.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string_view prefix(text.data(), n);
      ASSERT_EQ(bytewise.update(prefix), whole_text_is_one_object(prefix)) << "prefix of " << n << " byte(s)";
    }
    // Cuts at 0 and at the full size make one of the two updates add nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      JsonObjectTracker two;
      (void)two.update(std::string_view(text.data(), cut));
      ASSERT_EQ(two.update(text), whole_text_is_one_object(text)) << "cut at " << cut;
    }
  }
}

TEST(JsonObjectTracker, AShorterTextIsANewOne) {
  JsonObjectTracker tracker;
  EXPECT_FALSE(tracker.update("{\"a\":[1,2,3]} x"));
  EXPECT_TRUE(tracker.hopeless());
  // Two bytes after thirteen or more cannot be a continuation, so the earlier hopeless verdict
  // must be dropped.
  EXPECT_TRUE(tracker.update("{}"));
  EXPECT_FALSE(tracker.update("{"));
  EXPECT_FALSE(tracker.hopeless());
  // This text is longer than the last one and extends its opening brace, so it also holds as a
  // continuation.
  EXPECT_TRUE(tracker.update("{ }"));
}

}  // namespace
}  // namespace zelvo::v1_transport
