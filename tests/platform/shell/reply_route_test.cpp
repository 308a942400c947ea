/*
 * Checks that an answer given on whichever thread reaches its sink on the main thread, and only
 * once the main loop runs. Each test makes a responder around a fake sink, answers or drops it,
 * often on a worker thread, joins that worker and then drains the loop by hand. The fake writes
 * what it saw to a log that the test reads afterwards. Joining before draining is what makes the
 * order certain.
 */
#include "platform/shell/reply_route.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/shell/main_queue.hpp"

namespace zelvo::platform::shell {
namespace {

// What one fake sink saw; owned by the test, so it outlives the sink.
struct SinkLog {
  // A test clears this to play a view that has closed; the sink reports it through target_alive.
  bool alive = true;
  std::vector<Result<Json>> delivered;
  std::vector<std::string> texts;
  int abandoned = 0;
  int gone = 0;
  bool destroyed = false;
  // One entry for each call that changes the log, so a single call on the wrong thread shows up.
  std::vector<std::thread::id> threads;  // of every call and of the destruction
};

// Holds only a reference to the log, so a test can still read the results after the route has
// destroyed the sink.
class FakeSink : public ReplySink {
 public:
  explicit FakeSink(SinkLog& log) : log_(log) {}
  ~FakeSink() override {
    log_.destroyed = true;
    log_.threads.push_back(std::this_thread::get_id());
  }
  bool target_alive() const override { return log_.alive; }
  void deliver(Result<Json> outcome) override {
    log_.delivered.push_back(std::move(outcome));
    log_.threads.push_back(std::this_thread::get_id());
  }
  void deliver_text(const std::string& text) override {
    log_.texts.push_back(text);
    log_.threads.push_back(std::this_thread::get_id());
  }
  void abandoned() override {
    ++log_.abandoned;
    log_.threads.push_back(std::this_thread::get_id());
  }
  void target_gone() override {
    ++log_.gone;
    log_.threads.push_back(std::this_thread::get_id());
  }

 private:
  SinkLog& log_;
};

class ReplyRouteTest : public ::testing::Test {
 protected:
  // The thread that runs the tests has to be marked as the main one before a responder is made.
  // Draining clears whatever an earlier test left in the default context.
  void SetUp() override {
    mark_main_thread();
    drain();
  }
  void TearDown() override { drain(); }

  // This thread plays the GTK main loop.
  static void drain() {
    // FALSE keeps the call from blocking; it returns false once nothing was ready to dispatch,
    // which ends the loop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  Responder responder_for(SinkLog& log) { return make_main_thread_responder(std::make_unique<FakeSink>(log)); }

  void expect_all_on_main_thread(const SinkLog& log) {
    for (auto id : log.threads) EXPECT_EQ(id, main_);
  }

  std::thread::id main_ = std::this_thread::get_id();
};

TEST_F(ReplyRouteTest, AnAnswerFromAnotherThreadIsDeliveredOnTheMainThread) {
  SinkLog log;
  // The responder lives in the closure and dies with it on the worker, yet the sink must be both
  // called and destroyed on the main thread.
  std::thread worker([responder = responder_for(log)]() mutable { responder.resolve(42); });
  worker.join();
  EXPECT_TRUE(log.delivered.empty()) << "delivered before the main loop ran";
  drain();
  ASSERT_EQ(log.delivered.size(), 1u);
  EXPECT_EQ(log.delivered[0], Json(42));
  EXPECT_TRUE(log.destroyed);
  EXPECT_EQ(log.abandoned, 0);
  expect_all_on_main_thread(log);
}

TEST_F(ReplyRouteTest, AnAnswerGivenOnTheMainThreadStillWaitsForTheLoop) {
  SinkLog log;
  // The temporary responder is gone at the end of this statement, so the queued answer has to
  // survive without it.
  responder_for(log).reject("refused");
  EXPECT_TRUE(log.delivered.empty());
  drain();
  ASSERT_EQ(log.delivered.size(), 1u);
  EXPECT_EQ(log.delivered[0], Result<Json>(fail("refused")));
}

TEST_F(ReplyRouteTest, OnlyTheFirstAnswerOfAnyCopyCounts) {
  SinkLog log;
  Responder first = responder_for(log);
  Responder copy = first;
  // Joining this worker before the other two answers makes its answer the first for certain. Of
  // three answers through two copies, one is delivered.
  std::thread worker([&] { copy.resolve("from the worker"); });
  worker.join();
  first.reject("too late");
  copy.resolve("again");
  drain();
  ASSERT_EQ(log.delivered.size(), 1u);
  EXPECT_EQ(log.delivered[0], Json("from the worker"));
}

// The answer is withheld; the sink hears of it once (the bridge trace notes it).
TEST_F(ReplyRouteTest, AnswersAfterTheTargetHasGoneAreWithheldAndNotedOnce) {
  for (bool as_text : {false, true}) {
    SinkLog log;
    Responder responder = responder_for(log);
    // Cleared after the responder was made but before the answer, so the check has to happen at
    // delivery or later than creation, not when the route is set up.
    log.alive = false;  // the view closed, or its page was replaced
    std::thread worker([&, responder = std::move(responder)]() mutable {
      if (as_text) {
        responder.answer_text(std::make_shared<const std::string>("1"));
      } else {
        responder.resolve(1);
      }
    });
    worker.join();
    drain();
    EXPECT_TRUE(log.delivered.empty());
    EXPECT_TRUE(log.texts.empty());
    // An answer was given, so this does not count as abandoned even though nobody received it.
    EXPECT_EQ(log.abandoned, 0);
    EXPECT_EQ(log.gone, 1);
    EXPECT_TRUE(log.destroyed);
    expect_all_on_main_thread(log);
  }
}

TEST_F(ReplyRouteTest, AResponderDroppedUnansweredElsewhereIsAbandonedOnTheMainThread) {
  SinkLog log;
  // The moved responder goes out of scope at the end of the lambda, so its last owner disappears
  // on the worker without an answer.
  std::thread worker([responder = responder_for(log)]() mutable { Responder gone = std::move(responder); });
  worker.join();
  EXPECT_FALSE(log.destroyed) << "destroyed off the main thread";
  drain();
  EXPECT_EQ(log.abandoned, 1);
  EXPECT_TRUE(log.destroyed);
  expect_all_on_main_thread(log);

  // With the target already gone, the same drop reports target_gone in place of abandoned.
  SinkLog gone_log;
  gone_log.alive = false;
  { Responder unanswered = responder_for(gone_log); }
  drain();
  EXPECT_EQ(gone_log.abandoned, 0) << "nobody left to tell";
  EXPECT_EQ(gone_log.gone, 1);
}

TEST_F(ReplyRouteTest, AnswersFromOneThreadArriveInTheirOrder) {
  std::vector<int> order;
  // Notes its index when it is delivered to, so the vector shows the order of delivery, not of
  // creation. Only the draining thread appends to it, so it needs no lock.
  struct OrderSink : ReplySink {
    std::vector<int>& order;
    int index;
    OrderSink(std::vector<int>& o, int i) : order(o), index(i) {}
    bool target_alive() const override { return true; }
    void deliver(Result<Json>) override { order.push_back(index); }
    void abandoned() override {}
  };
  std::vector<Responder> responders;
  for (int i = 0; i < 20; ++i) responders.push_back(make_main_thread_responder(std::make_unique<OrderSink>(order, i)));
  std::thread worker([&] {
    // Answered in index order by one thread, so the drained list must read 0 to 19.
    for (auto& r : responders) r.resolve(nullptr);
  });
  worker.join();
  drain();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A text answer reaches the page as the very text, under the same once-only
// rule as a value; a responder that takes no text gets the parsed value.
TEST_F(ReplyRouteTest, ATextAnswerIsHandedOnAsItIsAndOnlyOnce) {
  const auto text = std::make_shared<const std::string>(R"({"b":1,"a":[true]})");
  SinkLog log;
  auto responder = responder_for(log);
  auto copy = responder;
  std::thread worker([&] { responder.answer_text(text); });
  worker.join();
  copy.resolve(1);
  copy.answer_text(text);
  drain();
  EXPECT_EQ(log.texts, std::vector<std::string>{*text});
  EXPECT_TRUE(log.delivered.empty());
  expect_all_on_main_thread(log);

  Result<Json> plain;
  // Built straight from a callback, this responder does not go through the main loop: the result
  // is there without a drain.
  Responder value_only([&](Result<Json> r) { plain = std::move(r); });
  value_only.answer_text(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), *text) << "the parsed value keeps the text's key order";

  SinkLog failed;
  // A failure has no text to hand on, so it arrives through deliver like a rejected value.
  responder_for(failed).answer_text(fail("no adapter"));
  drain();
  ASSERT_EQ(failed.delivered.size(), 1u);
  EXPECT_EQ(failed.delivered[0], Result<Json>(fail("no adapter")));
}

}  // namespace
}  // namespace zelvo::platform::shell
