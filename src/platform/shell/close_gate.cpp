#include "platform/shell/close_gate.hpp"

#include <string>

namespace zelvo::platform::shell {

CloseGate::Action CloseGate::request(bool page_alive) {
  if (!page_alive) {
    state_ = State::idle;
    return Action::close;
  }
  // Asked again while the user is being asked: the page is asked again under a
  // limit, so a page that has hung since cannot keep the window open.
  state_ = State::asked;
  return Action::ask_page;
}

Result<CloseGate::Action> CloseGate::answer(std::string_view answer) {
  if (answer != kCloseNow && answer != kCloseAsking && answer != kCloseKept) {
    return fail("close.answer needs \"close\", \"asking\" or \"keep\", not \"" + std::string(answer) + "\"");
  }
  // The page closes nothing by itself: only a request held for it is answered.
  if (state_ == State::idle) return fail("close.answer: no close request is waiting for an answer");
  if (answer == kCloseNow) {
    state_ = State::idle;
    return Action::close;
  }
  if (answer == kCloseKept) {
    state_ = State::idle;
    return Action::keep_open;
  }
  state_ = State::asking;
  return Action::wait;
}

CloseGate::Action CloseGate::limit_passed() {
  if (state_ != State::asked) return Action::ignore;
  state_ = State::idle;
  return Action::close;
}

CloseGate::Action CloseGate::page_gone() {
  if (state_ == State::idle) return Action::ignore;
  state_ = State::idle;
  return Action::close;
}

}  // namespace zelvo::platform::shell
