#include "lan_client/counter_marks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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
    ASSERT_TRUE(taken) << taken.error();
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

}  // namespace
}  // namespace zelvo::lan_client
