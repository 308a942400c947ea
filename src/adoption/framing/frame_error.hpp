#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace zelvo::adoption::framing {

// The codec's error. Both text forms are part of the interface: the display
// form goes into messages such as "ChannelOpen decode: {e}", the debug form
// into "v1 {op} reassembly error: {e}" and the event decode log line.
struct FrameError {
  enum class Kind : std::uint8_t {
    TooShort,
    BadVersion,         // `byte` is the version byte found
    TruncatedTlv,
    MissingResultTag,
    UnknownResultCode,  // `byte` is the code found
    BadTlvLength,       // `tag`, `expected`, `got`
  };

  Kind kind = Kind::TooShort;
  std::uint8_t byte = 0;
  std::uint8_t tag = 0;
  std::size_t expected = 0;
  std::size_t got = 0;

  static FrameError too_short() { return {Kind::TooShort}; }
  static FrameError bad_version(std::uint8_t version) { return {Kind::BadVersion, version}; }
  static FrameError truncated_tlv() { return {Kind::TruncatedTlv}; }
  static FrameError missing_result_tag() { return {Kind::MissingResultTag}; }
  static FrameError unknown_result_code(std::uint8_t code) {
    return {Kind::UnknownResultCode, code};
  }
  static FrameError bad_tlv_length(std::uint8_t tag, std::size_t expected, std::size_t got) {
    return {Kind::BadTlvLength, 0, tag, expected, got};
  }

  // "frame too short", "unexpected protocol version 0x02", "TLV tag=0x00: expected 1 bytes, got 2", …
  std::string display() const;
  // "TooShort", "BadVersion(2)", "BadTlvLength { tag: 0, expected: 1, got: 2 }", …
  std::string debug() const;

  bool operator==(const FrameError&) const = default;
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

}  // namespace zelvo::adoption::framing
