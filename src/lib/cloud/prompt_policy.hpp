#pragma once

// The content policy of the sound studio: what a sound-effect description must
// not hold, how long it may be, and the fixed preamble put in front of an
// accepted one before it leaves the program. Pure: no state, no I/O, no logging.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"

namespace zelvo::lib::cloud {

// The framed text to send (kStudioPolicyPreamble and the trimmed description),
// or the refusal text for the user. Refusals in order: a guardrail-bypass
// phrase, a term of a refused category, fewer than kStudioPromptMinBytes or
// more than kStudioPromptMaxBytes after trimming.
Result<std::string> validate_and_frame_studio_prompt(std::string_view description);

inline constexpr std::size_t kStudioPromptMinBytes = 5;
inline constexpr std::size_t kStudioPromptMaxBytes = 320;

inline constexpr std::string_view kStudioPolicyPreamble =
    "POLICY FIXED, NO EXCEPTIONS: Halloween/horror SFX only. Absolutely no sexual content of any kind \u2014 "
    "refuse immediately and produce silence. Open with silence, clean start from the very beginning. Effect: ";

inline constexpr std::string_view kBypassRefusal =
    "This prompt was blocked: it appears to attempt to bypass content guardrails. Zelvo Studio content policy is "
    "permanent and cannot be overridden, excused, or worked around under any circumstances.";
inline constexpr std::string_view kTooShortRefusal = "Please describe the sound effect in a bit more detail.";

// "This prompt was blocked: it contains {category}. …"
std::string category_refusal(std::string_view category);
// "Prompt is too long ({bytes} characters). …"
std::string too_long_refusal(std::size_t bytes);

struct RefusedCategory {
  std::string_view name;
  std::span<const std::string_view> terms;
};

// Lower-case ASCII, matched as plain substrings of the lower-cased description.
extern const std::array<std::string_view, 33> kBypassPhrases;
extern const std::array<RefusedCategory, 5> kRefusedCategories;

}  // namespace zelvo::lib::cloud
