/*
 * Reads TXT values as text and splits a full service type into type and domain. The lookup takes
 * the first property whose key matches after ASCII folding, then runs its bytes through a UTF-8
 * check before making a string of them. No state is kept between calls.
 */
#include "platform/mdns/browser.hpp"

#include <algorithm>

namespace zelvo::platform::mdns {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold(x) == fold(y);
         });
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + extra. E2 82 AC has extra = 2 and passes with 3
    // bytes left, while a cut-off E2 82 stops here, before the loop could read past the end.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by extra, the smallest code point that needs that length. C0 AF decodes to 0x2F,
    // below 0x80, so it is refused as overlong.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> ResolvedService::txt_text(std::string_view key) const {
  for (const auto& property : txt) {
    if (!equal_ignoring_ascii_case(property.key, key)) continue;
    if (!property.value || !valid_utf8(*property.value)) return std::string();
    return std::string(property.value->begin(), property.value->end());
  }
  return std::nullopt;
}

Result<ServiceType> split_service_type(std::string_view full) {
  std::string_view rest = full;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  // "_http._tcp.local." loses its final dot, then has dots at 5 and 10, giving "_http._tcp" and
  // "local". The second test refuses an empty domain, as in "a.b..".
  if (second == std::string_view::npos || second + 1 >= rest.size()) {
    return fail("'" + std::string(full) + "' is not a service type with a domain");
  }
  return ServiceType{std::string(rest.substr(0, second)), std::string(rest.substr(second + 1))};
}

}  // namespace zelvo::platform::mdns
