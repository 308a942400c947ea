#pragma once

// Whether a reply that arrives in pieces is one whole JSON object yet, at a
// cost of the new bytes only. A controller sends a chunked reply in a few
// hundred bytes per notification and may send megabytes of it; asking a JSON
// parser about the whole buffer after each piece would cost the buffer's size
// every time, under the lock the notification is applied with.

#include <cstddef>
#include <string_view>

namespace zelvo::v1_transport {

// Follows one growing text byte by byte: its leading white space, the string,
// escape and bracket depth of the object that follows, and the white space
// after it. The full JSON check runs once, when the depth first returns to
// zero; the text is then either one object or can never become one (nothing
// but white space may follow a complete value, and a syntax error stays one),
// so nothing is parsed again. The verdict for the text given is always that of
// looking at the whole of it: trimmed of Unicode white space, a non-empty JSON
// object (it begins with "{", ends with "}" and parses).
class JsonObjectTracker {
 public:
  // `text` is the whole text so far: the text last given with bytes appended.
  // Only the appended bytes are examined. A text shorter than the last one is
  // taken as a new text and read from its start.
  bool update(std::string_view text);

  // The verdict for the text last given.
  bool complete() const { return complete_; }

  // No bytes appended to the text last given can make it one object.
  bool hopeless() const { return phase_ == Phase::never; }

 private:
  enum class Phase { lead, body, tail, never };

  void scan_body(std::string_view text);

  Phase phase_ = Phase::lead;
  std::size_t seen_ = 0;   // length of the text last given
  std::size_t next_ = 0;   // the first byte not examined yet
  std::size_t start_ = 0;  // the object's "{"
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool complete_ = false;
};

}  // namespace zelvo::v1_transport
