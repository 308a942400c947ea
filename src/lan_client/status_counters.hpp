#pragma once

// The last status counter accepted from each controller, kept across starts:
// without it the first report after every start would be taken whatever its
// counter, so one recorded old report could be played back after each start.
// One file per device and LAN key (a new key starts afresh), named by a digest
// that tells neither, in a folder of the owner's alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lan_client/keys.hpp"
#include "platform/common/result.hpp"

namespace zelvo::lan_client {

class StatusCounters {
 public:
  explicit StatusCounters(std::filesystem::path dir);

  // The counter kept for the device under `key`; none when there is none yet,
  // or an error when the file cannot be read or is damaged.
  Result<std::optional<std::uint64_t>> load(std::string_view device_id, const Key& key) const;
  // Replaces the kept counter (the folder is made 0700, the file 0600).
  Status save(std::string_view device_id, const Key& key, std::uint64_t counter) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace zelvo::lan_client
