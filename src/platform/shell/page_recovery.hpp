#pragma once

// What the window does when the web process behind its page dies: the page is
// loaded again, unless it died a moment ago already, in which case reloading
// would most likely only repeat the crash. Then a plain page says so and offers
// a Reload button instead of leaving a frozen window. No toolkit here; the
// shell applies the decision.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform::shell {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { reload, show_error };

  // Two deaths less than this apart mean the page is not coming back by itself.
  static constexpr Clock::duration kDefaultRepeatWindow = std::chrono::seconds(30);

  explicit PageRecovery(Clock::duration repeat_window = kDefaultRepeatWindow) : repeat_window_(repeat_window) {}

  // The web process ended at `now`.
  Action on_process_ended(Clock::time_point now);

 private:
  Clock::duration repeat_window_;
  std::optional<Clock::time_point> last_end_;
};

// The page shown after a repeated death: why, and a Reload button that opens
// `page_uri` again. `out_of_memory` says how the latest process ended.
std::string crash_page_html(std::string_view product_name, std::string_view page_uri, bool out_of_memory);

}  // namespace zelvo::platform::shell
