// Feeds one reply to a ResponseReassembler as the device service does, frame
// by frame until an outcome ends it. Input layout: the request opcode, then
// frames, each as one length byte and that many bytes (a short last frame
// takes what is left). Any input must end in a value, never a crash.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/common/bytes.hpp"
#include "v1_transport/reassembly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace v1 = zelvo::v1_transport;
  if (size == 0) return 0;
  v1::ResponseReassembler reassembler(data[0]);
  std::size_t p = 1;
  while (p < size) {
    const std::size_t n = std::min<std::size_t>(data[p], size - p - 1);
    const zelvo::ByteView frame(data + p + 1, n);
    p += 1 + n;

    auto outcome = reassembler.push_frame(frame);
    if (!outcome) {
      if (outcome.error().debug().empty()) std::abort();
      return 0;
    }
    if (std::holds_alternative<v1::DeviceError>(*outcome)) {
      if (std::get<v1::DeviceError>(*outcome).result == v1::ResultCode::Ok) std::abort();
      return 0;
    }
    if (const auto* done = std::get_if<v1::Complete>(&*outcome)) {
      if (done->result != v1::ResultCode::Ok) std::abort();
      return 0;
    }
  }
  return 0;
}
