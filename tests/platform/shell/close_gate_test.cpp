/*
 * Plays scripted closes on a CloseGate and compares the action it returns after each step with the
 * expected one. Rows of step lists cover the ways a close can end. A second test covers the two
 * refusals of an answer: no request is waiting, or the word is unknown. The gate keeps state
 * between calls, so the order of the steps decides what each one yields.
 */
#include "platform/shell/close_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::platform::shell {
namespace {

using Action = CloseGate::Action;

// One step of a close: a request, an answer, the limit passing or the page dying.
struct Step {
  enum Kind { request, request_no_page, answer, limit, page_gone } kind;
  std::string answer_text = {};
};

// Every call starts with a new gate, so rows cannot influence each other. Each step adds exactly
// one action, so an expected list must be as long as its step list.
std::vector<Action> run(const std::vector<Step>& steps) {
  CloseGate gate;
  std::vector<Action> got;
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::request: got.push_back(gate.request(true)); break;
      case Step::request_no_page: got.push_back(gate.request(false)); break;
      case Step::answer: got.push_back(gate.answer(step.answer_text).value()); break;
      case Step::limit: got.push_back(gate.limit_passed()); break;
      case Step::page_gone: got.push_back(gate.page_gone()); break;
    }
  }
  return got;
}

TEST(CloseGate, HoldsTheRequestForThePageAndNeverLetsAQuietPageKeepTheWindow) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Action> expected;
  };
  // "asking" takes the limit out of play: in the discard row the limit that follows it yields
  // ignore, and the later "close" still closes. A second request puts the limit back in force, so
  // there the same limit yields close.
  const Case cases[] = {
      {"nothing unsaved: the page lets it go at once",
       {{Step::request}, {Step::answer, "close"}},
       {Action::ask_page, Action::close}},
      {"the user is asked and discards",
       {{Step::request}, {Step::answer, "asking"}, {Step::limit}, {Step::answer, "close"}},
       {Action::ask_page, Action::wait, Action::ignore, Action::close}},
      {"the user keeps editing: the window stays, and the limit does nothing then",
       {{Step::request}, {Step::answer, "asking"}, {Step::answer, "keep"}, {Step::limit}},
       {Action::ask_page, Action::wait, Action::keep_open, Action::ignore}},
      {"a page that never answers: the limit closes",
       {{Step::request}, {Step::limit}},
       {Action::ask_page, Action::close}},
      {"the page's process dies while the user is asked",
       {{Step::request}, {Step::answer, "asking"}, {Step::page_gone}},
       {Action::ask_page, Action::wait, Action::close}},
      {"a second request while the user is asked asks the page again, under the limit",
       {{Step::request}, {Step::answer, "asking"}, {Step::request}, {Step::limit}},
       {Action::ask_page, Action::wait, Action::ask_page, Action::close}},
      {"no page to ask: closes at once", {{Step::request_no_page}}, {Action::close}},
      {"a dead page outside a request changes nothing", {{Step::page_gone}}, {Action::ignore}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.expected) << c.what;
}

TEST(CloseGate, ThePageClosesNothingByItself) {
  CloseGate gate;
  const auto unasked = gate.answer("close");
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error(), "close.answer: no close request is waiting for an answer");
  EXPECT_EQ(gate.request(true), Action::ask_page);
  // The request made just above has to come first, so that the word itself is the reason for the
  // refusal.
  const auto wrong = gate.answer("now");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "close.answer needs \"close\", \"asking\" or \"keep\", not \"now\"");
  // A refused word does not use up the request, which goes on waiting for a valid answer.
  EXPECT_TRUE(gate.pending());
}

}  // namespace
}  // namespace zelvo::platform::shell
