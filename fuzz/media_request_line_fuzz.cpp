// Reads any bytes as the head of a download request to the media server. The
// method and target it takes are the first two pieces of the first line, the
// same as decoding the line first and cutting it at Unicode white space would
// give (compared after decoding, since the server reads raw bytes).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media_upload/request_line.hpp"
#include "platform/encoding/utf8.hpp"
#include "unicode_pieces.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelvo::platform::encoding::utf8_lossy;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto line = zelvo::media_upload::request_line(head);

  std::string_view first = head.substr(0, head.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const auto expected = zelvo::fuzz::pieces(utf8_lossy(first));
  check(utf8_lossy(line.method) == (expected.size() > 0 ? expected[0] : ""));
  check(utf8_lossy(line.target) == (expected.size() > 1 ? expected[1] : ""));
  check(line.method.empty() <= line.target.empty());
  return 0;
}
