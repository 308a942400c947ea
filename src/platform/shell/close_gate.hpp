#pragma once

// Closing the window (its close button, the menu's Quit) with unsaved edits in
// the page must not lose them: the shell holds the request and asks the page,
// which either lets it go at once or asks the user. A page that does not answer
// within a short limit (hung, or its web process dead) never keeps the window
// open. No toolkit here; the shell applies the decisions and runs the timer.

#include <chrono>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::platform::shell {

// The page's answers to a close request.
inline constexpr std::string_view kCloseNow = "close";
inline constexpr std::string_view kCloseAsking = "asking";
inline constexpr std::string_view kCloseKept = "keep";

// The event the page receives for each close request.
inline constexpr std::string_view kCloseRequestedEvent = "app://close-requested";

class CloseGate {
 public:
  using Clock = std::chrono::steady_clock;
  // What the shell does next.
  enum class Action {
    close,      // let the window go now
    ask_page,   // hold the request: send the event and start the answer limit
    wait,       // hold the request, no limit (the user is being asked)
    keep_open,  // the request is over and the window stays
    ignore,     // nothing to do
  };

  // How long the page has to answer a request before the window closes anyway.
  static constexpr Clock::duration kDefaultAnswerLimit = std::chrono::seconds(3);

  // A close request; `page_alive` is false when no page can answer (not loaded, its process gone).
  Action request(bool page_alive);
  // The page's answer ("close", "asking" or "keep"); an answer without a request is refused.
  Result<Action> answer(std::string_view answer);
  // The answer limit of the latest request has passed.
  Action limit_passed();
  // The page's web process has ended.
  Action page_gone();

  bool pending() const { return state_ != State::idle; }

 private:
  enum class State { idle, asked, asking };
  State state_ = State::idle;
};

}  // namespace zelvo::platform::shell
