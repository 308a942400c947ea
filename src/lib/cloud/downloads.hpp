#pragma once

// Fetching a file from a download URL the cloud handed out (a presigned
// storage URL, a firmware image's catalogue URL), and checking a firmware
// image against the catalogue's checksum and size before it is saved.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/cloud/account_api.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/http/types.hpp"

namespace zelvo::lib::cloud {

// The whole body of a GET of `url`, used exactly as passed and with no header
// of our own (no credentials: the URL grants the download by itself). http and
// https are both accepted. A refusal fails with "Download failed (HTTP
// {status})", its body unread; a body that breaks off with the client's
// decoding text.
asio::awaitable<Result<Bytes>> download(std::string url, platform::http::ClientOptions options = client_defaults());

// Refuses an image whose length differs from `size` or whose SHA-256 differs
// from `sha256` (hexadecimal, either case), each checked only when given.
Status check_firmware_image(ByteView image, const std::optional<std::string>& sha256,
                            std::optional<std::uint64_t> size);

}  // namespace zelvo::lib::cloud
