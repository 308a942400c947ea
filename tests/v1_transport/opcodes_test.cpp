/*
 * Checks how command names map to one-byte opcodes, first through sample lookups and then over the
 * whole table. A staged upload family has no opcode under its bare name; a second lookup gives it
 * four, for begin, chunk, end and cancel. The last test ties the two lookups together, so a family
 * and its suffixed names cannot drift apart.
 */
#include "v1_transport/opcodes.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::v1_transport {
namespace {

TEST(OpcodeForCommand, MatchesExactlyAndCaseSensitively) {
  struct Case {
    std::string name;
    // Empty means that the lookup must find no opcode.
    std::optional<std::uint8_t> expected;
  };
  // The near misses show that nothing is trimmed or folded. The NUL row gives its length, 10
  // letters plus 1, because a plain literal would stop at the NUL and test the valid name instead.
  const std::vector<Case> cases = {
      {"GET_SYSTEM", 0x09},
      {"get_system", std::nullopt},
      {"GET_SYSTEM ", std::nullopt},
      {" GET_SYSTEM", std::nullopt},
      {"GET_SYSTEM:", std::nullopt},
      {std::string("GET_SYSTEM\0", 11), std::nullopt},
      {"", std::nullopt},
      {"SAVE_FILE_CANCEL", 0x24},
      {"GET_WIFI", 0x2A},
      {"DMX_COLOR", 0x36},
      {"DMX_FX_OFF", 0x3A},
      {"OUTPUT_ON", 0x3B},
      {"OUTPUT_OFF", 0x3C},
      {"OUTPUT_PULSE", 0x3D},
      {"OTA_FROM_SD", 0x51},
      {"GET_BUILD_INFO", 0x56},
      {"OUTPUT_PWM", 0x5A},
      {"GET_WARNINGS", 0x67},
      {"SET_LAN_KEY", 0x73},
      {"SET_HARDWARE_TOKEN", 0x75},
      {"DELETE_FILE", 0x77},
      {"DELETE_MEDIA", 0x78},
      {"ACK_FAULTS", 0x79},
      {"RESET_FAULT_COUNTS", 0x7A},
      // Families and other names the device service handles itself have none.
      {"SET_IOT_CREDS_BEGIN", std::nullopt},
      {"OTA", std::nullopt},
      {"SET_SHOW", std::nullopt},
      {"SAVE_FILE", std::nullopt},
      {"PROG_UPLOAD", std::nullopt},
      {"SET_PROTOCOL_FORMAT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opcode_for_command(c.name), c.expected) << '"' << c.name << '"';
  }
}

TEST(OpcodeTable, HasItsShape) {
  const auto table = opcode_table();
  // The ranges checked below add up to this: 28 + 40 + 30 + 1 + 4 = 103. A new opcode needs both
  // places changed.
  ASSERT_EQ(table.size(), 103u);
  std::set<std::string_view> names;
  std::bitset<256> used;
  for (const auto& entry : table) {
    // insert reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(entry.name).second) << "duplicate name " << entry.name;
    EXPECT_FALSE(used[entry.opcode]) << "duplicate opcode " << int(entry.opcode);
    used[entry.opcode] = true;
    // Going back through the lookup shows that each row can be reached by its own name.
    EXPECT_EQ(opcode_for_command(entry.name), entry.opcode) << entry.name;
  }
  // Assigned: 0x09–0x24, 0x2A–0x51, 0x56–0x73, 0x75, 0x77–0x7A; nothing else.
  for (unsigned op = 0; op < 256; ++op) {
    // Compared for all 256 values, so both a missing opcode and one outside the ranges fail.
    const bool assigned = (op >= 0x09 && op <= 0x24) || (op >= 0x2A && op <= 0x51) ||
                          (op >= 0x56 && op <= 0x73) || op == 0x75 || (op >= 0x77 && op <= 0x7A);
    EXPECT_EQ(used[op], assigned) << "opcode " << op;
  }
  // The table is in opcode order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].opcode, table[i].opcode);
}

TEST(StagedUploadOps, FamiliesByExactName) {
  // The four values are in the order begin, chunk, end, cancel; SAVE_FILE, for one, ends in 0x24,
  // the opcode of SAVE_FILE_CANCEL above.
  EXPECT_EQ(staged_upload_ops_for_command("OTA"), (StagedUploadOps{0x4D, 0x4E, 0x4F, 0x50}));
  EXPECT_EQ(staged_upload_ops_for_command("SET_SHOW"), (StagedUploadOps{0x19, 0x1A, 0x1B, 0x1C}));
  EXPECT_EQ(staged_upload_ops_for_command("SAVE_FILE"), (StagedUploadOps{0x21, 0x22, 0x23, 0x24}));
  EXPECT_EQ(staged_upload_ops_for_command("PROG_UPLOAD"), (StagedUploadOps{0x49, 0x4A, 0x4B, 0x4C}));
  // A suffixed name, another case or a trailing space does not select a family.
  for (const char* name : {"OTA_BEGIN", "ota", "SET_IOT_CREDS", "SET_SHOW_CHUNK", "OTA ", ""}) {
    EXPECT_EQ(staged_upload_ops_for_command(name), std::nullopt) << name;
  }
  // Each family's opcodes are the ones its _BEGIN.._CANCEL names carry.
  for (const char* family : {"OTA", "SET_SHOW", "SAVE_FILE", "PROG_UPLOAD"}) {
    const auto ops = staged_upload_ops_for_command(family).value();
    // A std::string is needed so that the suffixes can be appended with +.
    const std::string f = family;
    EXPECT_EQ(opcode_for_command(f + "_BEGIN"), ops.begin) << f;
    EXPECT_EQ(opcode_for_command(f + "_CHUNK"), ops.chunk) << f;
    EXPECT_EQ(opcode_for_command(f + "_END"), ops.end) << f;
    EXPECT_EQ(opcode_for_command(f + "_CANCEL"), ops.cancel) << f;
  }
}

}  // namespace
}  // namespace zelvo::v1_transport
