#include "platform/shell/reply_route.hpp"

#include <atomic>

#include "platform/shell/main_queue.hpp"

namespace zelvo::platform::shell {

namespace {

struct Route {
  explicit Route(std::unique_ptr<ReplySink> s) : sink(std::move(s)) {}
  // Destroyed on the main thread (main_thread_owned).
  ~Route() {
    if (delivered) return;
    if (sink->target_alive()) {
      sink->abandoned();
    } else {
      sink->target_gone();
    }
  }

  std::unique_ptr<ReplySink> sink;
  std::atomic<bool> answered{false};  // claimed by the first answer, on any thread
  bool delivered = false;             // main thread only
};

}  // namespace

Responder make_main_thread_responder(std::unique_ptr<ReplySink> sink) {
  auto route = main_thread_owned(std::make_unique<Route>(std::move(sink)));
  return Responder(
      [route](Result<Json> outcome) {
        // Copies of a Responder share this function, so the once-only rule is kept here.
        if (route->answered.exchange(true)) return;
        post_to_main([route, outcome = std::move(outcome)]() mutable {
          route->delivered = true;
          if (route->sink->target_alive()) {
            route->sink->deliver(std::move(outcome));
          } else {
            route->sink->target_gone();
          }
        });
      },
      [route](Responder::JsonText text) {
        if (route->answered.exchange(true)) return;
        post_to_main([route, text = std::move(text)] {
          route->delivered = true;
          if (route->sink->target_alive()) {
            route->sink->deliver_text(*text);
          } else {
            route->sink->target_gone();
          }
        });
      });
}

}  // namespace zelvo::platform::shell
