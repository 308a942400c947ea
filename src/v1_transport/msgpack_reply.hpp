#pragma once

// MessagePack replies of the legacy data characteristic, turned into the JSON
// text the front end reads as the session's last reply.

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

#include <cstddef>
#include <string>

namespace zelvo::v1_transport {

// Containers nested deeper than this are refused rather than followed.
inline constexpr std::size_t kMsgpackMaxDepth = 1024;

// The compact JSON text of the first MessagePack value in `bytes`; bytes after
// it are ignored. Map members come out in ascending byte order of their key
// texts (a later duplicate key wins); bin becomes padded standard base64, ext an
// object {"__ext": type}, a non-finite float null, a str that is not UTF-8 the
// empty string. A read failure is the decoder's error text.
Result<std::string> decode_msgpack_buffer(ByteView bytes);

}  // namespace zelvo::v1_transport
