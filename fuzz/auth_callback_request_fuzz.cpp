// Reads any bytes as what one read of the sign-in listener delivered. A
// request is taken exactly when the first line of its text (each invalid UTF-8
// sequence read as U+FFFD) starts with "GET " and some text follows: the
// target is the first piece after it (cut at Unicode white space), split at
// its first "?" into path and query. Anything else is the one refusal text.
// The query's state, read as form parameters, is always UTF-8 text, and a
// query without "state" in any spelling has none.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/auth_callback.hpp"
#include "platform/encoding/utf8.hpp"
#include "unicode_pieces.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = zelvo::lib::auth_callback;
  const auto target = auth::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::string received = zelvo::platform::encoding::utf8_lossy(zelvo::ByteView(data, size));

  const auto end_of_line = received.find('\n');
  std::string_view line = std::string_view(received).substr(0, end_of_line);
  if (end_of_line != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  const auto after_get = line.starts_with("GET ") ? zelvo::fuzz::pieces(line.substr(4)) : std::vector<std::string>{};
  if (after_get.empty()) {
    check(!target && target.error() == auth::kInvalidRequest);
    return 0;
  }
  check(target.has_value());
  check(target->path.find('?') == std::string::npos);
  const std::string joined = after_get.front().find('?') == std::string::npos
                                 ? target->path
                                 : target->path + "?" + target->query;
  check(joined == after_get.front());
  if (after_get.front().find('?') == std::string::npos) check(target->query.empty());

  const auto state = auth::form_parameter(target->query, "state");
  if (state) check(zelvo::platform::encoding::is_valid_utf8(zelvo::as_bytes(*state)));
  if (target->query.find("state") == std::string::npos && target->query.find('%') == std::string::npos) {
    check(!state.has_value());
  }
  return 0;
}
