#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvo::v1_transport {

struct OpcodeEntry {
  std::string_view name;
  std::uint8_t opcode;
};

// The 103 command names of the Command characteristic in opcode order.
std::span<const OpcodeEntry> opcode_table();

// Exact, case-sensitive match (the caller upper-cases the name): no trimming.
std::optional<std::uint8_t> opcode_for_command(std::string_view name);

// The four opcodes of one staged-upload family.
struct StagedUploadOps {
  std::uint8_t begin;
  std::uint8_t chunk;
  std::uint8_t end;
  std::uint8_t cancel;

  bool operator==(const StagedUploadOps&) const = default;
};

// "OTA", "SET_SHOW", "SAVE_FILE" and "PROG_UPLOAD", matched exactly; none otherwise.
std::optional<StagedUploadOps> staged_upload_ops_for_command(std::string_view name);

}  // namespace zelvo::v1_transport
