#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "adoption/framing/frame_error.hpp"
#include "adoption/framing/result_code.hpp"
#include "platform/common/bytes.hpp"

namespace zelvo::v1_transport {

using adoption::framing::FrameError;
using adoption::framing::ResultCode;

// The outcomes of one reply frame.
struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};

// The device answered with a result other than Ok (codes 1 to 20).
struct DeviceError {
  ResultCode result;
  bool operator==(const DeviceError&) const = default;
};

// The whole reply payload (the device sends JSON text) and its result.
struct Complete {
  Bytes payload;
  ResultCode result;
  bool operator==(const Complete&) const = default;
};

using ReassemblyProgress = std::variant<NeedMore, DeviceError, Complete>;

// Why a reply cannot be read. The device service embeds debug() in
// "v1 {op} reassembly error: {e}".
struct ReassemblyError {
  enum class Kind : std::uint8_t {
    Frame,          // `frame`
    WrongOp,        // `expected`, `got`: opcodes
    MissingResult,
    BadSequence,    // `expected`, `got`: sequence numbers
    BadSeqLength,   // `length` of the 0x81 value
    BadFinalValue,  // `value`: the 0x82 byte
  };

  Kind kind = Kind::MissingResult;
  FrameError frame{};
  std::uint16_t expected = 0;
  std::uint16_t got = 0;
  std::size_t length = 0;
  std::uint8_t value = 0;

  static ReassemblyError frame_error(FrameError error) { return {Kind::Frame, error}; }
  static ReassemblyError wrong_op(std::uint8_t expected, std::uint8_t got) {
    return {Kind::WrongOp, {}, expected, got};
  }
  static ReassemblyError missing_result() { return {Kind::MissingResult}; }
  static ReassemblyError bad_sequence(std::uint16_t expected, std::uint16_t got) {
    return {Kind::BadSequence, {}, expected, got};
  }
  static ReassemblyError bad_seq_length(std::size_t length) {
    return {Kind::BadSeqLength, {}, 0, 0, length};
  }
  static ReassemblyError bad_final_value(std::uint8_t value) {
    return {Kind::BadFinalValue, {}, 0, 0, 0, value};
  }

  // "Frame(TruncatedTlv)", "WrongOp { expected: 137, got: 138 }", "MissingResult",
  // "BadSequence { expected: 1, got: 3 }", "BadSeqLength(3)", "BadFinalValue(2)".
  std::string debug() const;

  bool operator==(const ReassemblyError&) const = default;
};

// Collects one request's reply from its frames (plaintext: already opened by the
// secure channel when one is held). The caller stops feeding after Complete,
// DeviceError or an error.
class ResponseReassembler {
 public:
  // Expects replies with the request's opcode | 0x80.
  explicit ResponseReassembler(std::uint8_t request_opcode);

  std::expected<ReassemblyProgress, ReassemblyError> push_frame(ByteView frame);

  std::uint8_t op() const { return op_; }

 private:
  Complete complete_from_chunks() const;

  std::map<std::uint16_t, Bytes> chunks_;
  std::uint16_t expected_seq_ = 0;
  std::uint8_t op_;
  std::optional<ResultCode> result_;
  bool final_seen_ = false;
  bool result_seen_ = false;
};

}  // namespace zelvo::v1_transport
