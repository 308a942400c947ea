#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/common/result.hpp"

namespace zelvo::platform::json {

using Json = nlohmann::json;           // generic values: keys sorted at every depth
using Record = nlohmann::ordered_json;  // records: keys in field order

// Compact text, keys sorted at every depth (the form generic objects are sent in).
std::string dump_sorted(const Json& value);
std::string dump_sorted(const Record& value);

// Compact text, keys in the order they were inserted.
std::string dump_record(const Record& value);

// Compact text in field order with everything outside ASCII escaped: the form
// answers are handed to the page in, so that equal values give equal texts.
std::string dump_for_page(const Record& value);

// Two-space indentation, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const Record& value);

// Arrays and objects nested deeper than this are refused wherever a text from
// outside is read (controllers, servers, files read back). Copying, comparing
// and writing out a value recurse once per level, so a text of a few hundred
// thousand brackets would exhaust the stack long after it parsed.
inline constexpr std::size_t kMaxNesting = 128;

// The failure text for a value nested deeper than kMaxNesting.
std::string too_deep_text();

// Reads one JSON text from outside: whitespace around it allowed, a repeated
// key keeping its last value, as the library reads any text; refuses malformed
// input and nesting deeper than kMaxNesting, with a message naming the problem.
Result<Json> parse_outside(std::string_view text);
Result<Record> parse_outside_record(std::string_view text);

// Reads one JSON text; refuses duplicate keys in any object, trailing content,
// malformed input and nesting deeper than kMaxNesting, with a message naming
// the problem.
Result<Json> parse_strict(std::string_view text);
Result<Record> parse_strict_record(std::string_view text);

}  // namespace zelvo::platform::json
