#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/common/result.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lib::cloud {

using Json = platform::json::Json;
using Record = platform::json::Record;

// A response body parsed for reading records. A key repeated within one object
// is noted for that object (its last value is kept), so that a record can
// refuse a repeated field while keys it skips, and values it passes through,
// may repeat as any JSON reader allows.
class BodyJson {
 public:
  // One JSON value with nothing but whitespace after it, nested no deeper than
  // platform::json::kMaxNesting; none otherwise.
  static std::optional<BodyJson> parse(std::string_view text);

  BodyJson(BodyJson&&) = default;
  BodyJson& operator=(BodyJson&&) = default;
  BodyJson(const BodyJson&) = delete;
  BodyJson& operator=(const BodyJson&) = delete;

  const Json& root() const { return root_; }

  // Whether `key` occurred more than once in `object`, an object inside root().
  bool repeated(const Json& object, std::string_view key) const;

 private:
  BodyJson() = default;

  // Keyed by the object's own storage, which stays put when the value holding
  // it moves.
  using Repeats = std::unordered_map<const Json::object_t*, std::set<std::string, std::less<>>>;

  Json root_;
  Repeats repeats_;

  friend class BodyJsonBuilder;
};

// Parses a JSON text given as a command argument: any JSON value, whitespace
// around it allowed, a repeated key keeping its last value, nested no deeper
// than platform::json::kMaxNesting. The failure text is the reader's message
// followed by " at line {line} column {column}", or the depth limit's text.
Result<Json> parse_argument_json(std::string_view text);

}  // namespace zelvo::lib::cloud
