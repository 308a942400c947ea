/*
 * Feeds a reply reassembler one encoded frame at a time and checks the outcome of each: more
 * frames needed, a complete payload, an error reported by the device, or a refused frame. The
 * records in a frame steer it: tag 0x00 holds the result, 0x80 the payload, 0x81 a sequence number
 * and 0x82 the final marker. Frames in one table share a reassembler, so their order matters: an
 * Ok result must be seen before data is accepted, and it then holds for the frames after it.
 */
#include "v1_transport/reassembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adoption/framing/frame.hpp"
#include "test_hex.hpp"

namespace zelvo::v1_transport {
namespace {

using adoption::framing::encode_frame;
using adoption::framing::Tlv;
using testing::hex;

using Outcome = std::expected<ReassemblyProgress, ReassemblyError>;

// High byte first, so seq(258) gives 01 02.
Bytes seq(std::uint16_t n) { return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Result code 0, which lets the reply go on.
const Tlv kOk{0x00, {0x00}};
const Tlv kFinal{0x82, {0x01}};

Outcome need_more() { return NeedMore{}; }
// The helpers around this one all return Outcome, so a table can mix successes and failures and
// compare them with one ==.
Outcome complete(std::string_view payload, ResultCode result = ResultCode::Ok) {
  return Complete{text(payload), result};
}
Outcome device_error(ResultCode result) { return DeviceError{result}; }
Outcome failure(ReassemblyError e) { return std::unexpected(e); }

// Used only in failure messages. The error case comes first because the outcome may be
// dereferenced only when it holds a value; the last std::get relies on the two other alternatives
// having been ruled out.
std::string describe(const Outcome& outcome) {
  if (!outcome) return "error " + outcome.error().debug();
  if (std::holds_alternative<NeedMore>(*outcome)) return "NeedMore";
  if (const auto* e = std::get_if<DeviceError>(&*outcome)) {
    return "DeviceError " + std::string(adoption::framing::result_code_name(e->result));
  }
  const auto& done = std::get<Complete>(*outcome);
  return "Complete \"" + std::string(as_text(done.payload)) + "\"";
}

// One reply, frame by frame, with the outcome each frame must give.
struct Step {
  // The raw bytes of one frame, which some steps deliberately make malformed.
  Bytes frame;
  Outcome expected;
};

void run(std::uint8_t request_op, const std::vector<Step>& steps) {
  // One reassembler for all steps, so each outcome also depends on the frames before it. The
  // tables stop at the first Complete or DeviceError, so they pin nothing about frames pushed
  // after the end.
  ResponseReassembler reassembler(request_op);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Outcome got = reassembler.push_frame(steps[i].frame);
    // EXPECT rather than ASSERT, so the later frames are still pushed and reported after a
    // mismatch.
    EXPECT_EQ(got, steps[i].expected)
        << "frame " << i << ": expected " << describe(steps[i].expected) << ", got " << describe(got);
  }
}

TEST(ResponseReassembler, ExpectsTheRequestOpcodeWithTheHighBit) {
  EXPECT_EQ(ResponseReassembler(0x09).op(), 0x89);
  // The bit is set, not added: 0x89 stays 0x89, where adding 0x80 in one byte would wrap to 0x09.
  EXPECT_EQ(ResponseReassembler(0x89).op(), 0x89);
}

TEST(ResponseReassembler, SingleFrameReplies) {
  // With neither a sequence number nor a final marker, the payload is the whole reply.
  run(0x09, {{encode_frame(0x89, {kOk, {0x80, text(R"({"fw":"1.2"})")}}), complete(R"({"fw":"1.2"})")}});
  // The bytes are version 01, opcode 89, then tag 00 with the two-byte length 00 01 and the value
  // 00. There is no payload record, so the reply completes empty.
  run(0x09, {{hex("01 89 00 00 01 00"), complete("")}});
  // Later duplicates of the payload tag are ignored.
  run(0x09, {{encode_frame(0x89, {{0x80, text("a")}, kOk, {0x80, text("b")}}), complete("a")}});
}

TEST(ResponseReassembler, InOrderChunksUntilTheFinalMarker) {
  // Only the first frame carries a result. In the last one the payload follows the final marker
  // and still counts, so a frame's records are all taken in before the reply is closed.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("[1,")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(1)}, {0x80, text("2,")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(2)}, kFinal, {0x80, text("3]")}}), complete("[1,2,3]")},
            });
  // One frame carrying both the first sequence number and the final marker.
  run(0x15, {{encode_frame(0x95, {kOk, {0x81, seq(0)}, kFinal, {0x80, text("{}")}}), complete("{}")}});
  // A sequenced frame without a payload stores an empty chunk.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("x")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(1)}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(2)}, kFinal, {0x80, text("y")}}), complete("xy")},
            });
}

TEST(ResponseReassembler, FinalMarkerWithoutSequenceClosesWithStoredChunksOnly) {
  // Without a sequence number the second payload has no place among the chunks, so it is dropped
  // and the reply is just the stored ab.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("ab")}}), need_more()},
                {encode_frame(0x89, {kFinal, {0x80, text("not stored")}}), complete("ab")},
            });
}

TEST(ResponseReassembler, FrameWithNeitherMarkerIsAWholeReply) {
  // The stored chunk is discarded, not put in front: the outcome is whole, not chunkwhole. The Ok
  // from the first frame still counts, as the second has no result record.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("chunk")}}), need_more()},
                {encode_frame(0x89, {{0x80, text("whole")}}), complete("whole")},
            });
}

TEST(ResponseReassembler, RepeatsAreIgnoredAndGapsRefused) {
  // A number below the next expected one is a repeat. Once 0 and 1 are stored the next is 2, so
  // the second repeat of 0 changes nothing and 2 completes the reply.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("a")}}), need_more()},
                // A repeat neither replaces the stored chunk nor ends the reply.
                {encode_frame(0x89, {{0x81, seq(0)}, kFinal, {0x80, text("A")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(1)}, {0x80, text("b")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(0)}, {0x80, text("A")}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(2)}, kFinal, {0x80, text("c")}}), complete("abc")},
            });
  // The error holds the expected number first, then the one received. A reply has to start at 0.
  run(0x09, {{encode_frame(0x89, {kOk, {0x81, seq(1)}, {0x80, text("b")}}),
              failure(ReassemblyError::bad_sequence(0, 1))}});
  // After 0 the next must be 1. A gap is refused at once; frames are not held back until the
  // missing one arrives.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x81, seq(0)}}), need_more()},
                {encode_frame(0x89, {{0x81, seq(2)}}), failure(ReassemblyError::bad_sequence(1, 2))},
            });
}

TEST(ResponseReassembler, ResultCodes) {
  // A device error ends the reply at once, whatever else the frame holds.
  run(0x09, {{encode_frame(0x89, {{0x00, {0x05}}, {0x81, hex("00 00 00")}, {0x82, {0x07}}}),
              device_error(ResultCode::NotAuthorized)}});
  // Code 20 is still known, while 21 at the end of this test is refused.
  run(0x09, {{encode_frame(0x89, {{0x00, {20}}}), device_error(ResultCode::EnrollStoreFull)}});
  // The first result record counts; once it is Ok, later ones are ignored.
  run(0x09, {
                {encode_frame(0x89, {kOk, {0x00, {0x05}}, {0x81, seq(0)}, {0x80, text("a")}}),
                 need_more()},
                {encode_frame(0x89, {{0x00, {0x0A}}, {0x81, seq(1)}, kFinal, {0x80, text("b")}}),
                 complete("ab")},
            });
  // A payload alone does not imply success.
  run(0x09, {{encode_frame(0x89, {{0x80, text("{}")}}), failure(ReassemblyError::missing_result())}});
  // A result is exactly one byte. The error names the tag, the expected length and the length
  // received.
  run(0x09, {{encode_frame(0x89, {{0x00, {}}}),
              failure(ReassemblyError::frame_error(FrameError::bad_tlv_length(0x00, 1, 0)))}});
  run(0x09, {{encode_frame(0x89, {{0x00, {0x00, 0x00}}}),
              failure(ReassemblyError::frame_error(FrameError::bad_tlv_length(0x00, 1, 2)))}});
  run(0x09, {{encode_frame(0x89, {{0x00, {21}}}),
              failure(ReassemblyError::frame_error(FrameError::unknown_result_code(21)))}});
}

TEST(ResponseReassembler, RefusedFramesLeaveTheStateAsItWas) {
  // The frame with sequence 0 but no result must not be stored. If it were, the next frame with 0
  // would pass for a repeat and its payload a would be lost, leaving b instead of ab. Likewise the
  // frame with opcode 9 must not use up number 1, which the last frame needs. Opcode 9 is the
  // request's own, without the high bit, and so is not a reply.
  run(0x09, {
                {hex("01 89 00"), failure(ReassemblyError::frame_error(FrameError::truncated_tlv()))},
                {hex("02 89"), failure(ReassemblyError::frame_error(FrameError::bad_version(2)))},
                {hex("01"), failure(ReassemblyError::frame_error(FrameError::too_short()))},
                {encode_frame(0x8A, {kOk}), failure(ReassemblyError::wrong_op(137, 138))},
                {encode_frame(0x89, {{0x00, {0xC8}}}),
                 failure(ReassemblyError::frame_error(FrameError::unknown_result_code(200)))},
                // Nothing above was taken as the result: the reply still needs one.
                {encode_frame(0x89, {{0x81, seq(0)}}), failure(ReassemblyError::missing_result())},
                {encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x80, text("a")}}), need_more()},
                {encode_frame(0x09, {{0x81, seq(1)}}), failure(ReassemblyError::wrong_op(137, 9))},
                {encode_frame(0x89, {{0x81, seq(1)}, kFinal, {0x80, text("b")}}), complete("ab")},
            });
}

TEST(ResponseReassembler, BadMarkerLengthsAndValues) {
  // A sequence number must be two bytes and has an error of its own that gives only the length.
  run(0x09, {{encode_frame(0x89, {kOk, {0x81, hex("00 00 00")}}), failure(ReassemblyError::bad_seq_length(3))}});
  run(0x09, {{encode_frame(0x89, {kOk, {0x81, {}}}), failure(ReassemblyError::bad_seq_length(0))}});
  // The final marker accepts only the value 1, so its presence alone is not enough.
  run(0x09, {{encode_frame(0x89, {kOk, {0x82, {0x02}}}), failure(ReassemblyError::bad_final_value(2))}});
  // A wrong length here is reported as a general record error, with the tag included, unlike that
  // of the sequence number.
  run(0x09, {{encode_frame(0x89, {kOk, {0x82, {0x01, 0x01}}}),
              failure(ReassemblyError::frame_error(FrameError::bad_tlv_length(0x82, 1, 2)))}});
  // A valid sequence number in the same frame does not save it.
  run(0x09, {{encode_frame(0x89, {kOk, {0x81, seq(0)}, {0x82, {}}}),
              failure(ReassemblyError::frame_error(FrameError::bad_tlv_length(0x82, 1, 0)))}});
}

TEST(ReassemblyError, DebugTexts) {
  struct Case {
    ReassemblyError error;
    const char* text;
  };
  // Numbers are printed in decimal, so tag 0x82 appears as 130, and an error in the frame itself
  // is wrapped in Frame(...). The row with 65535 shows that the largest two-byte number is printed
  // unsigned.
  const std::vector<Case> cases = {
      {ReassemblyError::frame_error(FrameError::truncated_tlv()), "Frame(TruncatedTlv)"},
      {ReassemblyError::frame_error(FrameError::bad_version(2)), "Frame(BadVersion(2))"},
      {ReassemblyError::frame_error(FrameError::unknown_result_code(33)), "Frame(UnknownResultCode(33))"},
      {ReassemblyError::frame_error(FrameError::bad_tlv_length(0x82, 1, 2)),
       "Frame(BadTlvLength { tag: 130, expected: 1, got: 2 })"},
      {ReassemblyError::wrong_op(137, 138), "WrongOp { expected: 137, got: 138 }"},
      {ReassemblyError::missing_result(), "MissingResult"},
      {ReassemblyError::bad_sequence(1, 3), "BadSequence { expected: 1, got: 3 }"},
      {ReassemblyError::bad_sequence(65535, 0), "BadSequence { expected: 65535, got: 0 }"},
      {ReassemblyError::bad_seq_length(3), "BadSeqLength(3)"},
      {ReassemblyError::bad_final_value(2), "BadFinalValue(2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.text);
}

}  // namespace
}  // namespace zelvo::v1_transport
