/*
 * Checks how log lines are tagged, escaped and delivered. The fixture swaps in a sink that stores
 * each line with its stream, so tests call the logger and then read the captured list. The sink is
 * process-wide state, set before each fixture test and cleared after it. Redaction is tested
 * without the fixture, since it only maps text to text.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zl = zelvo::platform::log;

namespace {

// The mutex guards the list because the sink may run on several logging threads at once. The tests
// read the list without it, after those threads are joined.
struct Captured {
  std::mutex m;
  std::vector<std::pair<zl::Stream, std::string>> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zl::set_sink([this](zl::Stream s, std::string_view text) {
      std::lock_guard lock(captured.m);
      // The text arrives as a view, so it is copied to outlast the call.
      captured.lines.emplace_back(s, std::string(text));
    });
  }
  // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { zl::set_sink({}); }
  Captured captured;
};

}  // namespace

TEST_F(LogTest, WritesTaggedSingleLinesOnTheChosenStream) {
  zl::out("scan", "found 2 devices");
  zl::err("v1", "first\nsecond\r");
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0].first, zl::Stream::out);
  EXPECT_EQ(captured.lines[0].second, "[scan] found 2 devices");
  EXPECT_EQ(captured.lines[1].first, zl::Stream::err);
  EXPECT_EQ(captured.lines[1].second, "[v1] first\\nsecond\\r");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Thread 2 writes fifty "c" under the tag "t2". The last character of a line thus tells
      // which thread wrote it, and the whole line can be rebuilt and compared in whatever order
      // lines arrive.
      for (int i = 0; i < 200; ++i) zl::out("t" + std::to_string(t), std::string(50, char('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(captured.lines.size(), 1600u);
  for (const auto& [stream, text] : captured.lines) {
    const char c = text.back();
    EXPECT_EQ(text, "[t" + std::to_string(c - 'a') + "] " + std::string(50, c));
  }
}

TEST(LogRedaction, SecretBodiesBecomeThePlaceholder) {
  EXPECT_EQ(zl::redact_if(true, R"({"keyB64":"AAAA"})"), "<redacted>");
  EXPECT_EQ(zl::redact_if(false, R"({"name":"x"})"), R"({"name":"x"})");
}

// Names and replies from the network reach log lines; none of their control
// characters may reach a terminal as such. Printable text, UTF-8 included,
// stays as it is.
TEST_F(LogTest, ControlCharactersAndStrayBytesAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Literals are split before "31m" because a hex escape would otherwise swallow the digits 3 and
  // 1. The explicit length of 7 keeps the text after the NUL. C2 9B decodes to U+009B, a control
  // character, while C2 A0 is U+00A0, just past that range, and stays.
  const std::vector<Case> cases = {
      {"\x1b[2J\x1b]0;owned\x07name", "\\x1b[2J\\x1b]0;owned\\x07name"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"c1 \xC2\x9B" "31m", "c1 \\u{9b}31m"},           // CSI as UTF-8
      {"bare \x9B" "31m \xff", "bare \\x9b31m \\xff"},  // and as the lone bytes
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"Porch \xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\x83 \xC2\xA0ok", "Porch \xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\x83 \xC2\xA0ok"},
  };
  for (const auto& c : cases) zl::out("mdns", c.message);
  ASSERT_EQ(captured.lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(captured.lines[i].second, "[mdns] " + cases[i].written) << i;
    EXPECT_EQ(zl::format_line("mdns", cases[i].message), "[mdns] " + cases[i].written) << i;
  }
}
