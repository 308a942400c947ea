/*
 * Builds the texts the HTTP module reports: failure messages that carry a URL, status lines and
 * bodies decoded as text. The three URL errors share with_url, so they differ only in their
 * opening words. The decoder walks the bytes with scan, which asks lead_of what the first byte
 * promises and then counts how much of that promise is kept. Nothing here holds state between
 * calls.
 */
#include "platform/http/messages.hpp"

#include "platform/http/types.hpp"

#include <cstdint>
#include <utility>

namespace zelvo::platform::http {
namespace {

// The views point at string literals, so they stay valid after the call. A code not listed, such
// as 306 or 599, gets the default text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The URL goes in as given, with no escaping or shortening: "builder error" and "u" give "builder
// error for url (u)".
std::string with_url(std::string_view what, std::string_view url) {
  std::string text(what);
  text += " for url (";
  text += url;
  text += ')';
  return text;
}

// What a lead byte promises: the sequence's length and the range of its second
// byte (narrowed to refuse overlong forms, surrogates and values past U+10FFFF).
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

// Continuation bytes 80 to BF, C0 and C1 (which could only begin overlong forms) and F5 to FF fall
// through to length 0.
Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  // E0 A0 80 is U+0800, the first value that needs three bytes, and ED 9F BF is U+D7FF, the last
  // before the surrogates.
  if (b >= 0xE0 && b <= 0xEF) return {3, std::uint8_t(b == 0xE0 ? 0xA0 : 0x80), std::uint8_t(b == 0xED ? 0x9F : 0xBF)};
  // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
  // the last one allowed.
  if (b >= 0xF0 && b <= 0xF4) return {4, std::uint8_t(b == 0xF0 ? 0x90 : 0x80), std::uint8_t(b == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// Bytes of the longest prefix of a well-formed sequence starting at `at`, and
// whether that prefix is the whole sequence. One U+FFFD replaces an incomplete
// prefix (at least one byte), as the Unicode standard recommends.
std::pair<std::size_t, bool> scan(ByteView bytes, std::size_t at) {
  const Lead lead = lead_of(bytes[at]);
  // Covers both ASCII, a whole sequence of one byte, and a byte that cannot lead, which is
  // consumed alone as invalid.
  if (lead.length <= 1) return {1, lead.length == 1};
  std::size_t taken = 1;
  // Only the second byte has a narrowed range; later ones need just the 10xxxxxx pattern. E2 82 41
  // stops with two bytes taken and the 41 left over, while ED A0 80 fails here and takes one.
  if (at + 1 < bytes.size() && bytes[at + 1] >= lead.low && bytes[at + 1] <= lead.high) {
    ++taken;
    while (taken < lead.length && at + taken < bytes.size() && (bytes[at + taken] & 0xC0) == 0x80) ++taken;
  }
  return {taken, taken == lead.length};
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

std::string builder_error(std::string_view url) { return with_url(kBuilderError, url); }
std::string sending_error(std::string_view url) { return with_url("error sending request", url); }
std::string redirect_error(std::string_view url) { return with_url("error following redirect", url); }

std::string status_text(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return text;
}

std::string utf8_lossy(ByteView bytes) {
  std::string text;
  // A starting size, not a limit: one invalid byte grows to three in the output, so the string may
  // still reallocate.
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto [length, whole] = scan(bytes, at);
    if (whole) {
      text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
    } else {
      // The three bytes of U+FFFD in UTF-8. ED A0 80 gives three of them, one for each byte, and a
      // sequence cut off at the end of the input gives one.
      text += "\xEF\xBF\xBD";
    }
    at += length;
  }
  return text;
}

}  // namespace zelvo::platform::http
