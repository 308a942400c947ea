#pragma once

// The fixed first phrases of a send the native side would not hand over (or
// could not): the page tells the cause by the phrase, never by the sentence
// that follows it. A rejected call carries no command number.

#include <string>
#include <string_view>

namespace zelvo::device_service {

inline constexpr std::string_view kLinkDown = "the link is down";
inline constexpr std::string_view kLinkBeingSetUp = "the link is being set up";
inline constexpr std::string_view kNoSecureSession = "not sent: no secure session";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kRefused = "refused";
// A connect attempt that ended after the device was removed, or after a newer
// attempt began: its outcome is not the device's.
inline constexpr std::string_view kSuperseded = "superseded";

// "{phrase}: {sentence}".
inline std::string rejection(std::string_view phrase, std::string_view sentence) {
  std::string out(phrase);
  out += ": ";
  out += sentence;
  return out;
}

}  // namespace zelvo::device_service
