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

// The compact JSON text of the first MessagePack value in `bytes`; bytes after
// it are ignored. Map members come out in ascending byte order of their key
// texts (a later duplicate key wins); bin becomes padded standard base64, ext an
// object {"__ext": type}, a non-finite float null, a str that is not UTF-8 the
// empty string. A read failure is the decoder's error text; keys whose names
// pass kMsgpackMaxKeyText fail with kMsgpackKeysTooLarge.
Result<std::string> decode_msgpack_buffer(ByteView bytes);

}  // namespace zelvo::v1_transport
