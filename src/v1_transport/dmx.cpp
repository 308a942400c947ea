#include "v1_transport/dmx.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"
#include "v1_transport/opcodes.hpp"

namespace zelvo::v1_transport {
namespace {

namespace framing = adoption::framing;
namespace tags = adoption::framing::tags;

constexpr std::uint8_t kDmxColor = 0x36;
constexpr std::uint8_t kDmxDim = 0x37;
constexpr std::uint8_t kDmxFade = 0x38;
constexpr std::uint8_t kDmxStrobe = 0x39;
constexpr std::uint8_t kDmxFxOff = 0x3A;

// Every part between colons, empty ones included ("A::B" has three).
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+", then one or more digits and nothing else, no larger than `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  const auto value = parse_unsigned(text, 0xFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  const auto value = parse_unsigned(text, 0xFFFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits with an optional fraction and exponent: "5", "5.", ".5", "5.5e-3";
// not ".", "e5" or "5e".
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

// Whether a decimal number too large or too small for a double is large: the
// position of its first significant digit against the decimal point, moved by
// the exponent. Only the sign of the estimate matters, so an exponent of any
// length is folded in without overflow.
bool is_huge(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // all zeros: not out of range
  const std::size_t point_at = point == std::string_view::npos ? mantissa.size() : point;
  // Digits before the point from the first significant one (negative after it).
  long long magnitude = first < point_at ? static_cast<long long>(point_at - first)
                                         : -static_cast<long long>(first - point_at - 1);
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
      negative = exponent.front() == '-';
      exponent.remove_prefix(1);
    }
    long long value = 0;
    for (char c : exponent) {
      value = value * 10 + (c - '0');
      if (value > 1'000'000'000) break;  // far past any double's range either way
    }
    magnitude += negative ? -value : value;
  }
  return magnitude > 0;
}

// A decimal floating-point number: optional sign, then digits with optional
// fraction and exponent, or inf, infinity or nan in any case. The text is
// checked here and converted by std::from_chars, which rounds correctly and
// does not depend on the process locale.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = HUGE_VAL;
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::nan("");
  } else {
    if (!is_decimal_number(text)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      value = is_huge(text) ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

Bytes be16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

std::uint8_t strobe_rate_byte(double rate) {
  // Every comparison is false for NaN, so test it first; the cast below only
  // ever sees a value in [0, 255), where dropping the fraction is defined.
  if (std::isnan(rate)) return 0xFF;
  if (rate >= 255.0) return 0xFF;
  if (!(rate > 0.0)) return 0;
  return static_cast<std::uint8_t>(rate);
}

std::optional<Bytes> encode_dmx_realtime(std::string_view name, std::string_view text) {
  const auto opcode = opcode_for_command(name);
  if (!opcode || *opcode < kDmxColor || *opcode > kDmxFxOff) return std::nullopt;
  const std::vector<std::string_view> parts = split_parts(text);

  switch (*opcode) {
    case kDmxColor: {
      if (parts.size() < 5) return std::nullopt;
      const auto address = parse_u16(parts[1]);
      const auto red = parse_u8(parts[2]);
      const auto green = parse_u8(parts[3]);
      const auto blue = parse_u8(parts[4]);
      if (!address || !red || !green || !blue) return std::nullopt;
      return framing::encode_frame(
          kDmxColor, {{tags::kDmxAddress, be16(*address)}, {tags::kDmxRgb, {*red, *green, *blue}}});
    }
    case kDmxDim: {
      if (parts.size() < 3) return std::nullopt;
      const auto address = parse_u16(parts[1]);
      const auto level = parse_u8(parts[2]);
      if (!address || !level) return std::nullopt;
      return framing::encode_frame(
          kDmxDim, {{tags::kDmxAddress, be16(*address)}, {tags::kDmxLevel, {*level}}});
    }
    case kDmxFade: {
      if (parts.size() < 3) return std::nullopt;
      const auto address = parse_u16(parts[1]);
      const auto fade = parse_u16(parts[2]);
      if (!address || !fade) return std::nullopt;
      return framing::encode_frame(
          kDmxFade, {{tags::kDmxAddress, be16(*address)}, {tags::kDmxFade, be16(*fade)}});
    }
    case kDmxStrobe: {
      if (parts.size() < 2) return std::nullopt;
      if (parts[1] == "OFF") return framing::encode_frame(kDmxFxOff, {});
      if (parts.size() < 4) return std::nullopt;
      const auto address = parse_u16(parts[1]);
      const auto rate = parse_float(parts[3]);  // parts[2], the duration, stays on this side
      if (!address || !rate) return std::nullopt;
      return framing::encode_frame(kDmxStrobe, {{tags::kDmxAddress, be16(*address)},
                                                {tags::kDmxStrobeRate, {strobe_rate_byte(*rate)}}});
    }
    default:  // DMX_FX_OFF, whatever follows it
      return framing::encode_frame(kDmxFxOff, {});
  }
}

}  // namespace zelvo::v1_transport
