// Storage and media: how full flash and the SD card are, and deleting media
// from internal storage or the SD card.

#include "devsim/model/groups.hpp"

#include <algorithm>

namespace zelvo::devsim {

namespace {

constexpr std::uint64_t kFlashBytes = 1536 * 1024;
constexpr std::uint64_t kSdBytes = 8ull * 1024 * 1024 * 1024;

ModelJson volume(std::uint64_t total, std::uint64_t used) {
  used = std::min(used, total);
  return {{"available", true}, {"total_kb", total / 1024}, {"used_kb", (used + 1023) / 1024},
          {"free_kb", (total - used) / 1024}};
}

}  // namespace

std::optional<ModelReply> storage_commands(ControllerModel::State& s, const ModelRequest& request,
                                           const ModelArgs& args) {
  const std::string& name = request.name;
  if (name == "GET_STORAGE") {
    std::uint64_t flash = 0;
    for (const auto& [path, content] : s.files) flash += content.size();
    std::uint64_t sd = 0;
    for (const auto& [path, size] : s.sd_files) sd += size;
    return ModelReply::json({{"sdcard", volume(kSdBytes, sd)}, {"spiffs", volume(kFlashBytes, flash)}});
  }
  if (name == "DELETE_MEDIA") {
    auto path = args.path({"path", "file"});
    if (!path) return ModelReply::refuse("no file specified");
    // Internal media (/media on flash) first, then the SD card.
    if (s.files.erase(*path) == 0 && s.sd_files.erase(*path) == 0) return ModelReply::refuse("file not found: " + *path);
    if (s.playing == *path) s.playing.reset();
    return request.road == Road::legacy ? ModelReply::done() : ModelReply::json({{"deleted", *path}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
