/*
 * Builds page URIs and recognises them by the same origin string, so whatever page_uri returns
 * passes is_page_uri, and does the text work on request paths and content types.
 */
#include "platform/shell/asset_request.hpp"

namespace zelvo::platform::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string page_origin() {
  std::string origin(kPageScheme);
  origin.append("://").append(kPageHost).append("/");
  return origin;
}

}  // namespace

std::string page_uri(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return page_origin().append(page);
}

// The origin ends in a slash, so a longer host that merely begins with kPageHost does not match.
bool is_page_uri(std::string_view uri) { return uri.starts_with(page_origin()); }

Result<std::string> decode_request_path(std::string_view raw_path) {
  std::string out;
  out.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    const char c = raw_path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int high = i + 1 < raw_path.size() ? hex_value(raw_path[i + 1]) : -1;
    const int low = i + 2 < raw_path.size() ? hex_value(raw_path[i + 2]) : -1;
    // An escape cut off by the end, such as a trailing %4, has -1 for the absent digit and fails
    // like a bad one.
    if (high < 0 || low < 0) return fail("malformed escape in the request path " + std::string(raw_path));
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return fail("the request path " + std::string(raw_path) + " holds a NUL byte");
    out.push_back(byte);
    // Skips the two digits; the loop steps over the percent sign. Output is not decoded again, so
    // %2520 gives %20.
    i += 2;
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view mime_type_of(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  return content_type;
}

}  // namespace zelvo::platform::shell
