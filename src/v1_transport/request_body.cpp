/*
 * The text after a command's first colon becomes the bytes of its request body. One builder drops
 * a leading format word and then picks a JSON shape by opcode, falling back to the raw text; the
 * quick one keeps that word and shapes just the four output commands. An empty optional means the
 * request has no body, which differs from a body of zero bytes. Unreadable numbers turn into
 * defaults instead of errors, and the one failure reported is WRITE_FILE content that is not JSON.
 * No state is kept between calls.
 */
#include "v1_transport/request_body.hpp"

#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/json.hpp"
#include "v1_transport/command_text.hpp"

namespace zelvo::v1_transport {
namespace {

using platform::json::Record;

namespace op {
// These values repeat rows of the command table in opcodes.cpp and nothing ties the two together.
// If an opcode changed there alone, its command would fall through to the raw-text body.
constexpr std::uint8_t kSetTime = 0x0D;
constexpr std::uint8_t kSetName = 0x0E;
constexpr std::uint8_t kGetShow = 0x15;
constexpr std::uint8_t kGetTrigger = 0x16;
constexpr std::uint8_t kRunTrigger = 0x18;
constexpr std::uint8_t kWriteFile = 0x1F;
constexpr std::uint8_t kSetVolume = 0x32;
constexpr std::uint8_t kSetBass = 0x33;
constexpr std::uint8_t kSetTreble = 0x34;
constexpr std::uint8_t kAmpMode = 0x35;
constexpr std::uint8_t kOutputOn = 0x3B;
constexpr std::uint8_t kOutputOff = 0x3C;
constexpr std::uint8_t kOutputPulse = 0x3D;
constexpr std::uint8_t kLoraGetController = 0x42;
constexpr std::uint8_t kLoraGetSystem = 0x43;
constexpr std::uint8_t kLoraGetIp = 0x44;
constexpr std::uint8_t kOutputPwm = 0x5A;
}  // namespace op

// An optional sign ("+", and "-" for signed types) followed by one or more
// ASCII digits and nothing else, within T's range.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
  bool negative = false;
  // Just one sign is taken off, so "+-5" fails at the minus. For an unsigned type the minus stays
  // in the text and fails as a non-digit.
  if (!text.empty() && (text.front() == '+' || (std::signed_integral<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude in the widest unsigned type, then check the bound
  // of the sign: for signed types the negative bound is one larger.
  using Wide = unsigned long long;
  const Wide limit =
      negative ? Wide(std::numeric_limits<T>::max()) + 1 : Wide(std::numeric_limits<T>::max());
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Wide>(c - '0');
    // Tests the bound before multiplying, so the accumulator cannot wrap. For a 32-bit unsigned
    // type the limit is 4294967295: after 429496729 a digit 5 passes, as (limit - 5) / 10 is
    // 429496729, but a 6 gives 429496728 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<T>(value);
  // "-0" has to leave here, because value - 1 below would wrap around.
  if (value == 0) return T{0};
  // The lowest value has no positive counterpart in T, so one is taken off before negating and
  // again after. For 32 bits, 2147483648 becomes 2147483647, then -2147483647, then -2147483648.
  return static_cast<T>(-static_cast<T>(value - 1) - 1);
}

// The second argument must already be in lower case, since letters are folded in the first one
// alone.
bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Text without a colon and text ending at its first colon both give an empty view; a caller that
// must tell them apart has to look for the colon itself.
std::string_view after_first_colon(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes object_bytes(const Record& object) { return to_bytes(platform::json::dump_record(object)); }

// Makes the path absolute: "a.json" becomes "/a.json", while a path that starts with a slash is
// kept. The fallback is used as given, so it must bring its own slash.
std::string file_path(std::string_view argument, std::string_view fallback) {
  if (argument.empty()) return std::string(fallback);
  if (argument.starts_with('/')) return std::string(argument);
  return "/" + std::string(argument);
}

// OUTPUT_ON and OUTPUT_OFF: the output number after any leading letters, 1 when
// it is not a number.
Bytes output_body(std::string_view argument) {
  const auto output = parse_integer<std::uint32_t>(strip_leading_letters(argument)).value_or(1);
  return object_bytes(Record{{"output", output}});
}

// OUTPUT_PULSE and OUTPUT_PWM: "output[:value]"; the second member falls back
// to `fallback` when absent or not a number.
Bytes output_with_value_body(std::string_view argument, const char* key, std::uint32_t fallback) {
  const std::size_t colon = argument.find(':');
  // Without a colon the position is npos, and substr then takes the whole argument as the output.
  const std::string_view first = argument.substr(0, colon);
  const auto output = parse_integer<std::uint32_t>(strip_leading_letters(first)).value_or(1);
  std::uint32_t value = fallback;
  if (colon != std::string_view::npos) {
    // With fallback 500, "3:250" gives output 3 and value 250, while "3", "3:" and "3:x" all give
    // 500. A value of 0 is a number and is kept.
    value = parse_integer<std::uint32_t>(trim_white_space(argument.substr(colon + 1)))
                .value_or(fallback);
  }
  return object_bytes(Record{{"output", output}, {key, value}});
}

// An empty optional here means that the opcode is not an output command, not that it has no body.
// The four output opcodes get a body even for an empty argument, with output 1.
std::optional<Bytes> output_family_body(std::uint8_t opcode, std::string_view argument) {
  switch (opcode) {
    case op::kOutputOn:
    case op::kOutputOff:
      return output_body(argument);
    case op::kOutputPulse:
      return output_with_value_body(argument, "duration_ms", 500);
    case op::kOutputPwm:
      return output_with_value_body(argument, "freq_hz", 1);
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> raw_body(std::string_view argument) {
  if (argument.empty()) return std::nullopt;
  return to_bytes(argument);
}

// A UTF-8 byte-order mark would be skipped by the JSON reader yet stay in the
// text we splice, so it is refused with the rest.
bool is_one_json_value(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // The whole text has to parse, so empty content and anything after the first value are refused,
  // without an exception.
  return nlohmann::json::accept(text);
}

Result<std::optional<Bytes>> write_file_body(std::string_view argument) {
  const std::size_t colon = argument.find(':');
  // With no colon there is no path to split off, so the argument is sent as it stands; if it is
  // empty, the body is present but has zero bytes.
  if (colon == std::string_view::npos) return to_bytes(argument);
  // The first colon ends the path, so later ones belong to the content: "a.json:{"x":1}" splits
  // into "/a.json" and {"x":1}. An empty path becomes "/".
  const std::string path = file_path(argument.substr(0, colon), "/");
  const std::string_view content = trim_white_space(argument.substr(colon + 1));
  if (!is_one_json_value(content)) {
    return fail("WRITE_FILE " + path +
                " was not sent: the content after the path must be exactly one JSON value.");
  }
  // The content goes in as typed (checked above), so the device receives the
  // sender's own formatting of it; only the path passes through the writer.
  std::string body = R"({"path":)" + platform::json::dump_record(Record(path)) + R"(,"content":)";
  body.append(content);
  body.push_back('}');
  return to_bytes(body);
}

}  // namespace

// The returned view owns no text, so the command text must outlive it. From "SET_VOLUME: JSON : 7"
// it yields "7", and from "SET_NAME:json" nothing.
std::string_view request_argument_text(std::string_view command_text) {
  if (command_text.find(':') == std::string_view::npos) return {};
  std::string_view argument = trim_white_space(after_first_colon(command_text));
  const std::size_t colon = argument.find(':');
  const std::string_view word = trim_white_space(argument.substr(0, colon));
  // Only one format word is dropped: "json:json:x" leaves "json:x".
  if (equals_ascii_ignoring_case(word, "json") || equals_ascii_ignoring_case(word, "msgpack")) {
    argument = colon == std::string_view::npos ? std::string_view{}
                                               : trim_white_space(argument.substr(colon + 1));
  }
  return argument;
}

Result<std::optional<Bytes>> v1_request_body(std::uint8_t opcode, std::string_view command_text) {
  const std::string_view a = request_argument_text(command_text);
  // Has to precede the switch, which has no cases for the output opcodes and would send their
  // argument as raw text.
  if (auto output = output_family_body(opcode, a)) return output;
  switch (opcode) {
    case op::kSetTime:
      // Parsed as unsigned, so a negative time becomes 0, as does a missing one.
      return object_bytes(Record{{"epoch", parse_integer<std::uint64_t>(a).value_or(0)}});
    case op::kSetName:
      return object_bytes(Record{{"name", std::string(a)}});
    case op::kGetShow:
      return object_bytes(Record{{"filename", file_path(a, "/show.json")}});
    case op::kGetTrigger:
      return object_bytes(Record{{"filename", file_path(a, "/trigger.json")}});
    case op::kRunTrigger:
      // No argument means no body, whereas one that is not a number is sent as trigger -1.
      if (a.empty()) return std::nullopt;
      return object_bytes(Record{{"trigger_id", parse_integer<std::int32_t>(a).value_or(-1)}});
    case op::kWriteFile:
      return write_file_body(a);
    case op::kSetVolume:
      // The number is bounded by its 32-bit type alone; no narrower volume range is applied here.
      return object_bytes(Record{{"volume", parse_integer<std::int32_t>(a).value_or(0)}});
    case op::kSetBass:
      return object_bytes(Record{{"bass", parse_integer<std::int32_t>(a).value_or(0)}});
    case op::kSetTreble:
      return object_bytes(Record{{"treble", parse_integer<std::int32_t>(a).value_or(0)}});
    case op::kAmpMode:
      return object_bytes(Record{{"mode", std::string(a)}});
    case op::kLoraGetController:
    case op::kLoraGetSystem:
    case op::kLoraGetIp:
      return object_bytes(Record{{"node_id", parse_integer<std::int32_t>(a).value_or(0)}});
    default:
      return raw_body(a);
  }
}

// For "SET_VOLUME:7" this sends the single character 7, where v1_request_body sends an object with
// a volume member. A command without a colon gets no body unless it is an output command.
std::optional<Bytes> quick_request_body(std::uint8_t opcode, std::string_view command_text) {
  const std::string_view a = trim_white_space(after_first_colon(command_text));
  if (auto output = output_family_body(opcode, a)) return output;
  return raw_body(a);
}

}  // namespace zelvo::v1_transport
