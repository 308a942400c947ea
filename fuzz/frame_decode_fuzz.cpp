// Any byte string decodes to a frame or a FrameError, never more: what decodes
// re-encodes to exactly the same bytes, and every error has its texts.

#include <cstdint>
#include <cstdlib>

#include "adoption/framing/frame.hpp"
#include "adoption/framing/result_code.hpp"
#include "platform/common/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace framing = zelvo::adoption::framing;
  const zelvo::ByteView input(data, size);

  auto decoded = framing::decode_frame(input);
  if (!decoded) {
    if (decoded.error().display().empty() || decoded.error().debug().empty()) std::abort();
    return 0;
  }
  const zelvo::Bytes again = framing::encode_frame(decoded->op, decoded->tlvs);
  if (zelvo::Bytes(input.begin(), input.end()) != again) std::abort();

  auto result = framing::read_result(*decoded);
  if (result) {
    if (framing::result_code_name(*result).empty()) std::abort();
  } else if (result.error().display().empty()) {
    std::abort();
  }
  return 0;
}
