#include "lan_client/counter_marks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "lan_client/frame.hpp"
#include "lan_client/sealing.hpp"
#include "platform/runtime/runtime.hpp"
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
  // A take never waits for the other process: while that one moves the mark,
  // it fails busy and is tried again, as a seal on the runtime does.
  const auto take = [&](CounterMarks& marks) {
    for (;;) {
      auto taken = marks.take(key, 1000);
      if (taken) return *taken;
      EXPECT_TRUE(taken.error().busy) << taken.error().message;
      if (!taken.error().busy) return std::uint64_t{0};
      std::this_thread::yield();
    }
  };
  std::thread ta([&] {
    for (int i = 0; i < 300; ++i) a.push_back(take(first));
  });
  std::thread tb([&] {
    for (int i = 0; i < 300; ++i) b.push_back(take(second));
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

// The lock file of the one key whose mark `dir` holds.
std::filesystem::path lock_file_in(const std::filesystem::path& dir) {
  std::filesystem::path found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".lock") found = entry.path();
  }
  return found;
}

// Another copy of the application holding a key's mark lock (stopped in the
// middle of its move): a seal on the runtime waits for it on a timer, only up
// to its limit, then fails plainly rather than seal with a counter the other
// copy may hand out too. Meanwhile the worker thread is free and the seals of
// other keys, their own marks moved too, go on at once.
TEST(CounterMarks, AMarkHeldByAnotherProcessIsWaitedForOffTheWorkers) {
  using namespace std::chrono_literals;
  zelvo::testing::TempDir dir;
  const Limits limits{.counter_mark_lock = 300ms, .counter_mark_lock_retry = 2ms};
  CounterMarks marks(dir.path(), 10, limits);
  const Key key = key_of(7), other_key = key_of(8);
  CounterMarks other_copy(dir.path(), 10, limits);
  ASSERT_TRUE(other_copy.take(key, 1));
  const auto lock_file = lock_file_in(dir.path());
  ASSERT_FALSE(lock_file.empty());

  // A descriptor of its own, as another process has: flock excludes it.
  int held = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto on = [] { return Bytes{'o', 'n'}; };

  // Outside the runtime nothing waits: busy at once.
  auto at_once = seal_with(&marks, key, on());
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(at_once.error().busy);

  platform::runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  rt.start();
  const auto started = std::chrono::steady_clock::now();
  auto waiting = rt.spawn_future(seal_when_free(key, on(), &marks));
  std::this_thread::sleep_for(20ms);
  auto other = rt.spawn_future(seal_when_free(other_key, on(), &marks));
  ASSERT_EQ(other.wait_for(200ms), std::future_status::ready) << "another key's seal waited behind the held mark";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  auto sealed = waiting.get();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "another copy of the application has held the counter mark in " + dir.path().string() +
                                " for 300 ms; nothing was sealed");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);

  // Let go during a wait: the seal goes through.
  auto retried = rt.spawn_future(seal_when_free(key, on(), &marks));
  std::this_thread::sleep_for(50ms);
  ::close(held);
  EXPECT_TRUE(retried.get()) << "free again once the other copy lets go";
  rt.stop();
}

// The process's own seal, with the marks it was given.
TEST(CounterMarks, TheProcessSealsUnderItsMarks) {
  zelvo::testing::TempDir dir;
  use_counter_marks(dir.path());
  const Key key = key_of(5);
  auto frame = seal(key, as_bytes(std::string_view("on")));
  ASSERT_TRUE(frame);
  EXPECT_FALSE(lock_file_in(dir.path()).empty());
}

}  // namespace
}  // namespace zelvo::lan_client
