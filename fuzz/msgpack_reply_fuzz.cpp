// Converts any bytes as a legacy MessagePack reply. The outcome is an error
// with the decoder's text, or one compact JSON text that reads back and writes
// out again as itself.

#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/common/bytes.hpp"
#include "v1_transport/msgpack_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto converted = zelvo::v1_transport::decode_msgpack_buffer(zelvo::ByteView(data, size));
  if (!converted) {
    if (converted.error().empty()) std::abort();
    return 0;
  }
  const auto reread = nlohmann::json::parse(*converted, nullptr, /*allow_exceptions=*/false);
  if (reread.is_discarded() || reread.dump() != *converted) std::abort();
  return 0;
}
