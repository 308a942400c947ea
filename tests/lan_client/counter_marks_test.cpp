#include "lan_client/counter_marks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lan_client/frame.hpp"
#include "platform/encoding/hex.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lan_client {
namespace {

Key key_of(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return key;
}

// Instances 0 and 1 share one folder (two processes using one key); instance 2
// starts later on the same folder (the next run). Blocks of 10 counters.
TEST(CounterMarks, CountersStayAboveEveryOneUsedUnderTheKey) {
  zelvo::testing::TempDir dir;
  CounterMarks runs[] = {CounterMarks(dir.path(), 10), CounterMarks(dir.path(), 10), CounterMarks(dir.path(), 10)};
  const Key k1 = key_of(1), k2 = key_of(2);
  struct Step {
    int run;
    const Key* key;
    std::uint64_t wanted;  // what the wall clock gives
    std::uint64_t counter;
  };
  const Step steps[] = {
      {0, &k1, 100, 100},  // first use: the wall-clock counter itself
      {0, &k1, 105, 105},  // the clock moves on: still its counter
      {0, &k1, 50, 106},   // the clock went back: the next free one
      {1, &k1, 100, 110},  // another process: past the first one's block
      {0, &k1, 107, 107},  // inside the first one's block, never handed out
      {1, &k1, 111, 111},
      {0, &k2, 5, 5},      // another key has a mark of its own
      {2, &k1, 1, 120},    // the next run, clock far back: above every block
      {0, &k1, 130, 130},  // the clock catches up: its counter again
  };
  for (const auto& step : steps) {
    auto taken = runs[step.run].take(*step.key, step.wanted);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, step.counter) << "run " << step.run << " wanting " << step.wanted;
  }
}

TEST(CounterMarks, TwoProcessesWithAStoppedClockNeverShareACounter) {
  zelvo::testing::TempDir dir;
  const Key key = key_of(9);
  CounterMarks first(dir.path(), 16), second(dir.path(), 16);
  std::vector<std::uint64_t> a, b;
  std::thread ta([&] {
    for (int i = 0; i < 300; ++i) a.push_back(*first.take(key, 1000));
  });
  std::thread tb([&] {
    for (int i = 0; i < 300; ++i) b.push_back(*second.take(key, 1000));
  });
  ta.join();
  tb.join();
  std::set<std::uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 600u);
}

TEST(CounterMarks, TheMarkIsTheOwnersAloneAndTellsNothingOfTheKey) {
  zelvo::testing::TempDir dir;
  const auto folder = dir.path() / "marks";
  const Key key = key_of(4);
  CounterMarks marks(folder, 10);
  ASSERT_TRUE(marks.take(key, 42));
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string key_hex = platform::encoding::hex_encode(key);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(entry.path().filename().string().find(key_hex.substr(0, 8)), std::string::npos);
    EXPECT_EQ(text.str().find(std::string(key.begin(), key.end())), std::string::npos);
    if (!entry.path().filename().string().ends_with(".lock")) {
      EXPECT_EQ(text.str(), "52\n");
    }
  }
  EXPECT_EQ(files, 2u);  // the mark and its lock
}

// Another copy of the application holding a key's mark lock (stopped in the
// middle of its move): the seal waits only up to its limit, then fails plainly
// rather than seal with a counter the other copy may hand out too.
TEST(CounterMarks, AMarkHeldByAnotherProcessFailsTheSealAtTheLimit) {
  using namespace std::chrono_literals;
  zelvo::testing::TempDir dir;
  const Limits limits{.counter_mark_lock = 50ms, .counter_mark_lock_retry = 1ms};
  use_counter_marks(dir.path(), limits);
  const Key key = key_of(7);
  CounterMarks other_copy(dir.path(), 10, limits);
  ASSERT_TRUE(other_copy.take(key, 1));
  std::filesystem::path lock_file;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".lock") lock_file = entry.path();
  }
  ASSERT_FALSE(lock_file.empty());

  // A descriptor of its own, as another process has: flock excludes it.
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string busy = counter_mark_busy(dir.path(), 50ms);
  EXPECT_EQ(busy, "another copy of the application has held the counter mark in " + dir.path().string() +
                      " for 50 ms; nothing was sealed");

  const auto started = std::chrono::steady_clock::now();
  auto sealed = seal(key, as_bytes(std::string_view("on")));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), busy);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  auto taken = other_copy.take(key, std::uint64_t{1} << 62);  // past its block: needs the mark
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().busy);
  EXPECT_EQ(taken.error().message, busy);

  ::close(held);
  EXPECT_TRUE(seal(key, as_bytes(std::string_view("on")))) << "free again once the other copy lets go";
}

}  // namespace
}  // namespace zelvo::lan_client
