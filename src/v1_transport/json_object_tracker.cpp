#include "v1_transport/json_object_tracker.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "v1_transport/command_text.hpp"

namespace zelvo::v1_transport {

namespace {

// Whether `rest` (not empty) begins with a UTF-8 lead byte whose sequence the
// text does not hold all of yet. What it completes to decides whether it is
// white space; until then the text, cut there, is not one object either way.
bool sequence_cut_off(std::string_view rest) {
  const auto lead = static_cast<std::uint8_t>(rest.front());
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 1;
  return rest.size() < length;
}

constexpr std::string_view kStringSpecials = "\"\\";
constexpr std::string_view kStructural = "\"{}[]";

}  // namespace

bool JsonObjectTracker::update(std::string_view text) {
  if (text.size() < seen_) *this = JsonObjectTracker();
  seen_ = text.size();
  if (phase_ == Phase::lead) {
    next_ += leading_white_space(text.substr(next_));
    if (next_ == text.size() || (text[next_] != '{' && sequence_cut_off(text.substr(next_)))) return false;
    if (text[next_] != '{') {
      phase_ = Phase::never;
      return false;
    }
    start_ = next_++;
    depth_ = 1;
    phase_ = Phase::body;
  }
  if (phase_ == Phase::body) scan_body(text);
  if (phase_ == Phase::tail) {
    next_ += leading_white_space(text.substr(next_));
    complete_ = next_ == text.size();
    if (!complete_ && !sequence_cut_off(text.substr(next_))) phase_ = Phase::never;
  }
  return complete_;
}

// Strings are followed exactly (a backslash takes the byte after it), so a
// bracket inside one never counts, and the depth is the object's own. Bytes of
// multi-byte characters never equal these ASCII bytes, wherever a piece ends.
void JsonObjectTracker::scan_body(std::string_view text) {
  while (next_ < text.size()) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++next_;
        continue;
      }
      const std::size_t at = text.find_first_of(kStringSpecials, next_);
      if (at == std::string_view::npos) {
        next_ = text.size();
        return;
      }
      next_ = at + 1;
      if (text[at] == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
      }
      continue;
    }
    const std::size_t at = text.find_first_of(kStructural, next_);
    if (at == std::string_view::npos) {
      next_ = text.size();
      return;
    }
    next_ = at + 1;
    const char c = text[at];
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (--depth_ == 0) {
      // The first return to zero: the object ends here or the text is none.
      // (A NUL byte, which the parser would take for the end of its input,
      // can only come before this point with the object still open, and so
      // makes it fail; after it, it is no white space.)
      const bool object = c == '}' && nlohmann::json::accept(text.substr(start_, next_ - start_));
      phase_ = object ? Phase::tail : Phase::never;
      return;
    }
  }
}

}  // namespace zelvo::v1_transport
