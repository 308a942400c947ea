// The strict base64 decoders accept exactly the canonical texts: whatever they
// accept re-encodes to the same text, and every byte string survives a round trip.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/encoding/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace encoding = zelvo::platform::encoding;
  const zelvo::ByteView bytes(data, size);
  const std::string_view text = zelvo::as_text(bytes);
  const zelvo::Bytes original(bytes.begin(), bytes.end());

  if (auto decoded = encoding::base64_decode(text);
      decoded && encoding::base64_encode(*decoded) != text) {
    std::abort();
  }
  if (auto decoded = encoding::base64url_decode(text);
      decoded && encoding::base64url_encode(*decoded) != text) {
    std::abort();
  }
  if (encoding::base64_decode(encoding::base64_encode(bytes)) != original) std::abort();
  if (encoding::base64url_decode(encoding::base64url_encode(bytes)) != original) std::abort();
  return 0;
}
