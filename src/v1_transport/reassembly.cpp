/*
 * Reply frames are fed in one at a time and joined into one payload. A frame must first decode and
 * carry the expected opcode; the first one must also hold a result, and a result other than Ok
 * ends the reply there. After that the sequence and final records decide whether a chunk is
 * stored, more is awaited or the reply is complete. The chunks, the next sequence number and the
 * result are kept between calls, so one object serves one reply.
 */
#include "v1_transport/reassembly.hpp"

#include "adoption/framing/frame.hpp"
#include "adoption/framing/tags.hpp"

namespace zelvo::v1_transport {
namespace {

namespace framing = adoption::framing;
namespace tags = adoption::framing::tags;

std::unexpected<ReassemblyError> error(ReassemblyError e) { return std::unexpected(std::move(e)); }

}  // namespace

// The one-byte fields are promoted to int by std::to_string, so they print as decimal digits, not
// as characters.
std::string ReassemblyError::debug() const {
  switch (kind) {
    case Kind::Frame:
      return "Frame(" + frame.debug() + ")";
    case Kind::WrongOp:
      return "WrongOp { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) + " }";
    case Kind::MissingResult:
      return "MissingResult";
    case Kind::BadSequence:
      return "BadSequence { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) +
             " }";
    case Kind::BadSeqLength:
      return "BadSeqLength(" + std::to_string(length) + ")";
    case Kind::BadFinalValue:
      return "BadFinalValue(" + std::to_string(value) + ")";
  }
  return "UnknownReassemblyError";
}

// Request opcode 0x09 is thus answered by 0x89, which is 137 in error texts.
ResponseReassembler::ResponseReassembler(std::uint8_t request_opcode)
    : op_(static_cast<std::uint8_t>(request_opcode | 0x80)) {}

// The map iterates in ascending sequence number, which gives the payload its order. The result
// must already be set; push_frame reads it before any path that leads here.
Complete ResponseReassembler::complete_from_chunks() const {
  Complete done{{}, *result_};
  for (const auto& [seq, chunk] : chunks_) done.payload.insert(done.payload.end(), chunk.begin(), chunk.end());
  return done;
}

std::expected<ReassemblyProgress, ReassemblyError> ResponseReassembler::push_frame(ByteView bytes) {
  auto decoded = framing::decode_frame(bytes);
  if (!decoded) return error(ReassemblyError::frame_error(decoded.error()));
  const framing::DecodedFrame& frame = *decoded;
  // This comes before any member is changed, so a frame with another opcode leaves the collected
  // reply as it was.
  if (frame.op != op_) return error(ReassemblyError::wrong_op(op_, frame.op));

  if (!result_seen_) {
    // Only the first frame carries the result; once it has been read, later
    // result records are ignored.
    if (frame.find(tags::kResult) == nullptr) return error(ReassemblyError::missing_result());
    auto result = framing::read_result(frame);
    if (!result) return error(ReassemblyError::frame_error(result.error()));
    result_ = *result;
    result_seen_ = true;
    if (*result != ResultCode::Ok) return DeviceError{*result};
  }

  const framing::Tlv* seq_record = frame.find(tags::kReplySeq);
  const framing::Tlv* final_record = frame.find(tags::kFinal);

  if (seq_record != nullptr) {
    if (seq_record->value.size() != 2) {
      return error(ReassemblyError::bad_seq_length(seq_record->value.size()));
    }
    // High byte first: 0x01 0x02 is 258. The length check above guarantees both bytes.
    const auto seq =
        static_cast<std::uint16_t>((seq_record->value[0] << 8) | seq_record->value[1]);
    if (seq == expected_seq_) {
      const framing::Tlv* payload = frame.find(tags::kJson);
      // A frame without payload still stores an empty chunk, so that a repeat of its number is
      // recognised.
      chunks_[seq] = payload != nullptr ? payload->value : Bytes{};
      expected_seq_ = static_cast<std::uint16_t>(seq + 1);
      if (final_record == nullptr) {
        if (final_seen_) return complete_from_chunks();
        return NeedMore{};
      }
    } else if (chunks_.contains(seq)) {
      return NeedMore{};  // a repeat: nothing stored, a final marker in it ignored
    } else {
      // Chunks are not held for later: after 0 and 1, number 3 fails with expected 2, got 3.
      return error(ReassemblyError::bad_sequence(expected_seq_, seq));
    }
  } else if (final_record == nullptr) {
    // Neither sequence nor final marker: the frame is the whole reply by itself.
    const framing::Tlv* payload = frame.find(tags::kJson);
    return Complete{payload != nullptr ? payload->value : Bytes{}, *result_};
  }

  // The final marker; without a sequence record the frame's own payload is not stored.
  if (final_record->value.size() != 1) {
    return error(ReassemblyError::frame_error(
        FrameError::bad_tlv_length(tags::kFinal, 1, final_record->value.size())));
  }
  if (final_record->value[0] != 0x01) {
    return error(ReassemblyError::bad_final_value(final_record->value[0]));
  }
  final_seen_ = true;
  // If no chunk was stored before a final marker without sequence, the payload is empty.
  return complete_from_chunks();
}

}  // namespace zelvo::v1_transport
