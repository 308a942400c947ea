// Converts any bytes as a legacy MessagePack reply. The outcome is an error
// with the decoder's text, or one compact JSON text that reads back and writes
// out again as itself. Converted again with the text held to the input's own
// size, it gives the same text when that fits, and is refused as too large
// when it does not.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/bytes.hpp"
#include "v1_transport/msgpack_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = zelvo::v1_transport;
  const zelvo::ByteView bytes(data, size);
  auto converted = v1::decode_msgpack_buffer(bytes, std::numeric_limits<std::size_t>::max());
  auto capped = v1::decode_msgpack_buffer(bytes, size);
  if (!converted) {
    if (converted.error().empty() || capped) std::abort();
    return 0;
  }
  const auto reread = nlohmann::json::parse(*converted, nullptr, /*allow_exceptions=*/false);
  if (reread.is_discarded() || reread.dump() != *converted) std::abort();
  const bool fits = converted->size() <= size;
  if (fits ? capped != converted : (capped || capped.error() != v1::kMsgpackTextTooLarge)) std::abort();
  return 0;
}
