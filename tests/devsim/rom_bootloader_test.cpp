#include "devsim/rom_bootloader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::devsim {
namespace {

// The host's side of the line, written here from the ROM's protocol so the
// simulation is held to the bytes a real chip sends, not to what a flasher
// happens to accept.
Bytes request(std::uint8_t op, const Bytes& data) {
  Bytes packet{0x00, op, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8), 0, 0, 0, 0};
  packet.insert(packet.end(), data.begin(), data.end());
  Bytes framed{0xC0};
  for (std::uint8_t b : packet) {
    if (b == 0xC0) {
      framed.insert(framed.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      framed.insert(framed.end(), {0xDB, 0xDD});
    } else {
      framed.push_back(b);
    }
  }
  framed.push_back(0xC0);
  return framed;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The SLIP frames in `bytes`, unescaped (the ROM writes nothing between them).
std::vector<Bytes> frames(const Bytes& bytes) {
  std::vector<Bytes> out;
  Bytes current;
  bool escaped = false;
  for (std::uint8_t b : bytes) {
    if (b == 0xC0) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else if (escaped) {
      current.push_back(b == 0xDC ? 0xC0 : 0xDB);
      escaped = false;
    } else if (b == 0xDB) {
      escaped = true;
    } else {
      current.push_back(b);
    }
  }
  return out;
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

struct Reply {
  std::uint8_t op = 0;
  std::uint32_t value = 0;
  Bytes data;  // answer, then the status bytes
};

Reply decode(const Bytes& frame) {
  Reply r;
  EXPECT_GE(frame.size(), 8u);
  if (frame.size() < 8) return r;
  EXPECT_EQ(frame[0], 0x01);
  r.op = frame[1];
  const std::size_t size = frame[2] | static_cast<std::size_t>(frame[3]) << 8;
  r.value = frame[4] | frame[5] << 8 | frame[6] << 16 | static_cast<std::uint32_t>(frame[7]) << 24;
  r.data.assign(frame.begin() + 8, frame.end());
  EXPECT_EQ(r.data.size(), size);
  return r;
}

Bytes sync_data() {
  Bytes data{0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  return data;
}

RomBootloaderOptions answering_sync_once(SimChip chip) {
  RomBootloaderOptions options;
  options.chip = chip;
  options.sync_replies = 1;
  return options;
}

class Rom {
 public:
  explicit Rom(SimChip chip) : rom_(answering_sync_once(chip)) {
    (void)rom_.boot();
    (void)rom_.receive(request(0x08, sync_data()));
  }
  RomBootloader::Output send(std::uint8_t op, const Bytes& data = {}) { return rom_.receive(request(op, data)); }
  std::vector<Reply> replies(std::uint8_t op, const Bytes& data = {}) {
    std::vector<Reply> out;
    for (const auto& frame : frames(send(op, data).bytes)) out.push_back(decode(frame));
    return out;
  }
  RomBootloader& rom() { return rom_; }

 private:
  RomBootloader rom_;
};

const Bytes kOkStatus{0, 0, 0, 0};

struct ChipCase {
  SimChip chip;
  const char* name;
  std::uint32_t magic;
  std::size_t security_info;  // 0: the ROM does not know the command
  std::uint32_t chip_id;
};
const ChipCase kChips[] = {
    {SimChip::esp32, "esp32", 0x00F01D83, 0, 0},
    {SimChip::esp32s2, "esp32s2", 0x000007C6, 12, 0},
    {SimChip::esp32s3, "esp32s3", 0x00000009, 20, 9},
    {SimChip::esp32c3, "esp32c3", 0x1B31506F, 20, 5},
};

// Every reply ends in the ROM's four status bytes: a flasher that read the
// last two would take a real chip's reserved zeros for success.
TEST(RomBootloader, RepliesEndInFourStatusBytesOnEveryChip) {
  for (const auto& c : kChips) {
    SCOPED_TRACE(c.name);
    RomBootloader rom(answering_sync_once(c.chip));
    (void)rom.boot();
    auto synced = frames(rom.receive(request(0x08, sync_data())).bytes);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(hex(synced[0]), "010804000707122000000000");

    Rom loader(c.chip);
    auto magic = loader.replies(0x0A, words({0x40001000}));
    ASSERT_EQ(magic.size(), 1u);
    EXPECT_EQ(magic[0].value, c.magic);
    EXPECT_EQ(magic[0].data, kOkStatus);

    ASSERT_EQ(loader.replies(0x0D, words({0, 0})).size(), 1u);  // SPI_ATTACH
    auto md5 = loader.replies(0x13, words({0, 4096, 0, 0}));
    ASSERT_EQ(md5.size(), 1u);
    ASSERT_EQ(md5[0].data.size(), 32u + 4u);
    // 4 KiB of erased flash.
    EXPECT_EQ(std::string(md5[0].data.begin(), md5[0].data.begin() + 32), "6ae59e64850377ee5470c854761551ea");
    EXPECT_EQ(Bytes(md5[0].data.begin() + 32, md5[0].data.end()), kOkStatus);

    // A refusal: status 1, the error, two reserved zeros.
    auto refused = loader.replies(0x0A, words({1, 2}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].op, 0x0A);
    EXPECT_EQ(refused[0].data, (Bytes{1, 0x05, 0, 0}));
  }
}

TEST(RomBootloader, SecurityInfoHasEachRomsLength) {
  for (const auto& c : kChips) {
    SCOPED_TRACE(c.name);
    Rom loader(c.chip);
    auto info = loader.replies(0x14);
    ASSERT_EQ(info.size(), 1u);
    if (c.security_info == 0) {
      EXPECT_NE(info[0].op, 0x14);  // the oldest ROM does not know it
      EXPECT_EQ(info[0].data, (Bytes{1, 0x05, 0, 0}));
      continue;
    }
    EXPECT_EQ(info[0].op, 0x14);
    ASSERT_EQ(info[0].data.size(), c.security_info + 4);
    EXPECT_EQ(Bytes(info[0].data.begin(), info[0].data.begin() + 12), Bytes(12, 0));  // nothing secured
    if (c.security_info == 20) {
      EXPECT_EQ(Bytes(info[0].data.begin() + 12, info[0].data.begin() + 16), words({c.chip_id}));
    }
    EXPECT_EQ(Bytes(info[0].data.end() - 4, info[0].data.end()), kOkStatus);
  }
}

// A command the ROM does not know (here the RAM stub's ERASE_FLASH) gets one
// answer, and not under the request's command byte: a flasher waiting for its
// own command's reply must not take it for one.
TEST(RomBootloader, AnUnknownCommandGetsTheUnsupportedAnswerOnce) {
  for (const auto& c : kChips) {
    SCOPED_TRACE(c.name);
    Rom loader(c.chip);
    for (std::uint8_t op : {std::uint8_t{0xD0}, std::uint8_t{0x7F}}) {
      auto answer = loader.replies(op);
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_NE(answer[0].op, op);
      EXPECT_EQ(answer[0].value, 0u);
      EXPECT_EQ(answer[0].data, (Bytes{1, 0x05, 0, 0}));
    }
    // The loader still answers what it knows.
    EXPECT_EQ(loader.replies(0x0A, words({0x40001000})).at(0).value, c.magic);
  }
}

// FLASH_DEFL_END leaves the loader whether it asks to reboot (0) or to run the
// user code (1), after answering.
TEST(RomBootloader, FlashEndLeavesTheLoader) {
  for (std::uint32_t flag : {0u, 1u}) {
    for (std::uint8_t op : {std::uint8_t{0x12}, std::uint8_t{0x04}}) {
      SCOPED_TRACE("op " + std::to_string(op) + " flag " + std::to_string(flag));
      Rom loader(SimChip::esp32s3);
      auto out = loader.send(op, words({flag}));
      EXPECT_TRUE(out.run_firmware);
      auto answer = frames(out.bytes);
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(decode(answer[0]).data, kOkStatus);
    }
  }
}

}  // namespace
}  // namespace zelvo::devsim
