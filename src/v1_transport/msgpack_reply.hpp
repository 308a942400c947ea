#pragma once

// MessagePack replies of the legacy data characteristic, turned into the JSON
// text the front end reads as the session's last reply.

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::v1_transport {

// Containers nested deeper than this are refused rather than followed.
inline constexpr std::size_t kMsgpackMaxDepth = 1024;

// The most text that keys other than str and integers may be named with, all
// told. Such a key's name holds its whole value written out, escaped again at
// every level of keys inside keys, so a few hundred hostile bytes could
// otherwise ask for gigabytes.
inline constexpr std::size_t kMsgpackMaxKeyText = 1024 * 1024;
inline constexpr std::string_view kMsgpackKeysTooLarge = "map keys too large to convert";

// The most JSON text a reply may convert to, by default: as much as a legacy
// reply may take in bytes. A few bytes of MessagePack can stand for far more
// text (a nil is one byte, "null," five), and the text is kept as the
// session's last reply and sent to the page with every snapshot.
inline constexpr std::size_t kMsgpackMaxText = std::size_t{4} * 1024 * 1024;
inline constexpr std::string_view kMsgpackTextTooLarge = "reply too large once converted to JSON";

inline constexpr std::string_view kMsgpackTrailingBytes = "bytes left over after the reply's value";

// The compact JSON text of the one MessagePack value `bytes` hold; bytes
// after that value fail with kMsgpackTrailingBytes. Map members come out in
// ascending byte order of their key texts (a later duplicate key wins); bin
// becomes padded standard base64, ext an object {"__ext": type}, a non-finite
// float null, a str that is not UTF-8 the empty string. A read failure is the
// decoder's error text; keys whose names pass kMsgpackMaxKeyText fail with
// kMsgpackKeysTooLarge, and a text that would pass `max_text` bytes fails with
// kMsgpackTextTooLarge as soon as it would, without being built further.
Result<std::string> decode_msgpack_buffer(ByteView bytes, std::size_t max_text = kMsgpackMaxText);

}  // namespace zelvo::v1_transport
