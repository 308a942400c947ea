/*
 * Checks what happens after a page's process ends: a reload, or an error page if it also died a
 * short while before. The second test reads the HTML of that error page, whose button leads back
 * to the application page. Times of death are passed in, so the tests need no waiting.
 */
#include "platform/shell/page_recovery.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform::shell {
namespace {

using namespace std::chrono_literals;
using Action = PageRecovery::Action;

TEST(PageRecovery, ReloadsUnlessThePageDiedMomentsAgo) {
  const auto t0 = PageRecovery::Clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> deaths;  // after t0
    std::vector<Action> expected;
  };
  // The window is 10 seconds and its end is exclusive: a death 9999 ms after the previous one
  // shows the error page, one exactly 10 s after it reloads. In the last row the death at 30s
  // comes 25 s after the one at 5s, so it reloads.
  const Case cases[] = {
      {"a first death reloads", {0ms}, {Action::reload}},
      {"a second one inside the window shows the error page", {0ms, 2s}, {Action::reload, Action::show_error}},
      {"one just inside the window still counts", {0ms, 9999ms}, {Action::reload, Action::show_error}},
      {"deaths far apart each reload", {0ms, 10s, 20s}, {Action::reload, Action::reload, Action::reload}},
      // After the error page the user may reload; dying soon after that is again
      // a repeat, and a death long after starts afresh.
      {"the window runs from the latest death",
       {0ms, 1s, 5s, 30s},
       {Action::reload, Action::show_error, Action::show_error, Action::reload}},
  };
  for (const auto& c : cases) {
    // A new object for each row, since it remembers the latest death.
    PageRecovery recovery(10s);
    std::vector<Action> got;
    for (const auto at : c.deaths) got.push_back(recovery.on_process_ended(t0 + at));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(CrashPage, OffersAReloadOfTheApplicationPage) {
  // The last argument picks the reason shown: false gives "ended unexpectedly", true gives "ran
  // out of memory".
  const std::string html = crash_page_html("Zelvo <Control>", "app://localhost/index.html", false);
  EXPECT_NE(html.find("<button id=\"reload\" type=\"button\" autofocus>Reload</button>"), std::string::npos);
  EXPECT_NE(html.find("location.replace(\"app://localhost/index.html\")"), std::string::npos);
  EXPECT_NE(html.find("ended unexpectedly, shortly after"), std::string::npos);
  EXPECT_NE(html.find("Zelvo &lt;Control&gt;"), std::string::npos);
  // The title may appear only in its escaped form; raw, it would be read as a tag.
  EXPECT_EQ(html.find("<Control>"), std::string::npos);

  // Nothing in the address can close the script early.
  const std::string hostile = crash_page_html("Zelvo", "app://localhost/</script><b>\"", true);
  EXPECT_EQ(hostile.find("</script><b>"), std::string::npos);
  EXPECT_NE(hostile.find("ran out of memory, shortly after"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::platform::shell
