#pragma once

// The one-shot media server: one audio file, held in memory, offered at an
// unguessable path on the local address that faces one controller, for one
// download by that controller. At most one server exists per process; starting
// another stops the first. Its status stays readable after it ends, until it is
// stopped or replaced.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/common/result.hpp"

namespace zelvo::media_upload {

inline constexpr std::uint64_t kMaxFileSize = 2 * 1024 * 1024;

struct Limits {
  std::chrono::milliseconds window{180'000};      // for the one download
  std::chrono::milliseconds accept_poll{500};     // how often stop and the window are checked
  std::chrono::milliseconds request_head{10'000};  // for a whole request head
  std::chrono::milliseconds transfer{60'000};      // for the download's header and body
  int send_buffer = 0;  // the connection's send buffer in bytes; 0: the system's
};

struct UploadStatus {
  bool listening = false;
  std::uint32_t connections = 0;
  bool served = false;
  std::uint64_t bytes_sent = 0;
  std::optional<std::string> error{};

  bool operator==(const UploadStatus&) const = default;
};

struct StartedUpload {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// {listening, connections, served, bytesSent, error} and {url, sha256, size}.
nlohmann::ordered_json to_json(const UploadStatus& status);
nlohmann::ordered_json to_json(const StartedUpload& started);

// Stops the server there is, then reads and checks the file and serves it on
// `executor` to `device_ip` only, one connection at a time: a connection from
// any other address is closed as soon as it is accepted, unread and unanswered,
// so nobody else on the network can hold the server up.
Result<StartedUpload> start(const asio::any_io_executor& executor, const std::filesystem::path& path,
                            const std::string& device_ip, Limits limits = {});

// The status of the server in the slot (running or ended), or the default one.
UploadStatus status();

// Takes the server out of the slot and tells it to end, the connection it is
// serving included; never waits for it.
void stop();

// The local address the system would use to reach `ip` ("'x' is not an IP
// address" for anything but a plain IPv4 or IPv6 text, zone suffixes included).
Result<std::string> local_ip_toward(const std::string& ip);

// 16 bytes of the system's secure random source as 32 lowercase hex characters.
// Fails with "OS RNG must be available".
Result<std::string> random_token();

}  // namespace zelvo::media_upload
