/*
 * Checks a firmware image and writes it to a controller through its ROM bootloader. flash_image
 * tests the image's first byte, the port's listing, the connection and then the flash size against
 * the image's partition table, and calls write_image after that. Progress turns the flasher's
 * init, update and finish calls into the same callback that first reported connecting. The
 * partition helpers look at the image bytes alone.
 */
#include "firmware_flash/flash.hpp"

#include <cmath>
#include <thread>

#include "platform/log/log.hpp"

namespace zelvo::firmware_flash {
namespace {

constexpr std::size_t kPartitionEntrySize = 0x20;
constexpr std::size_t kPartitionTableEnd = 0x9000;
constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr std::string_view kLogTag = "usb-flash";

// Reads four bytes with no bounds check; the callers make sure a whole entry lies inside the
// image. Bytes 00 00 01 00 give 0x10000.
std::uint32_t u32_le(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool entry_magic_at(ByteView image, std::size_t at) { return image[at] == 0xAA && image[at + 1] == 0x50; }

// The offset is at byte 4 of an entry and the size at byte 8. They are added in 64 bits:
// 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass the size check, so it becomes
// 0xFFFFFFFF instead.
std::uint32_t entry_end(ByteView image, std::size_t at) {
  const std::uint64_t end = static_cast<std::uint64_t>(u32_le(image, at + 4)) + u32_le(image, at + 8);
  return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
}

std::string size_check_text(ByteView image, std::uint32_t extent, std::uint32_t flash) {
  std::string hint;
  // The high four bits of byte 3 are a power of two in MiB: 0x4F gives 4, so 1 MiB << 4 is 16 MB.
  // Values from 0x80 up give no hint, which keeps the shift at 7 or less.
  if (image.size() >= 4 && image[3] < 0x80) {
    hint = " (it looks built for " + mb(kMiB << (image[3] >> 4)) + " flash)";
  }
  const std::string available = mb(flash);
  return "This firmware image doesn't fit this device and was not written (the device is unchanged). Its partition "
         "layout needs " +
         mb(extent) + " of flash" + hint + ", but this device only has " + available +
         ". Flashing it would brick the device. Use a firmware image built for a " + available +
         " flash \u2014 this is almost certainly the wrong hardware variant or flash-size build for this unit.";
}

}  // namespace

// File names do not follow one pattern, so they are listed, not built from the word. A word in
// kBundledVariants also needs a row here, or usb_bundled_firmware passes over it silently.
std::optional<std::string_view> firmware_file_for(std::string_view variant) {
  if (variant == "brava") return "firmware/zelvo-brava-esp32s3.factory.bin";
  if (variant == "lumo") return "firmware/zelvo-lumo-mp3.factory.bin";
  if (variant == "torvi") return "firmware/zelvo-torvi-esp32s3.factory.bin";
  if (variant == "varlo") return "firmware/zelvo-v2-esp32s3-varlo.factory.bin";
  return std::nullopt;
}

std::optional<std::uint32_t> partition_table_extent(ByteView image) {
  // The first entry must lie whole in the image, so anything shorter than 0x8020 bytes has no
  // table.
  if (image.size() < kPartitionTableOffset + kPartitionEntrySize || !entry_magic_at(image, kPartitionTableOffset)) {
    return std::nullopt;
  }
  std::uint32_t extent = entry_end(image, kPartitionTableOffset);
  // Walks at most 128 slots of 0x20 bytes and stops at the first one without the entry magic or
  // cut off by the image's end. The maximum is kept because entries need not be in address order:
  // ends 0x310000 and 0xF000 give 0x310000.
  for (std::size_t at = kPartitionTableOffset + kPartitionEntrySize; at < kPartitionTableEnd;
       at += kPartitionEntrySize) {
    if (at + kPartitionEntrySize > image.size() || !entry_magic_at(image, at)) break;
    extent = std::max(extent, entry_end(image, at));
  }
  return extent;
}

// 0x280000 bytes (2.5 MiB) reads "2 MB" and 0x380000 (3.5 MiB) reads "4 MB".
std::string mb(std::uint32_t bytes) {
  // nearbyint rounds in the current mode, which is to nearest with ties to even.
  const double whole = std::nearbyint(static_cast<double>(bytes) / kMiB);
  return std::to_string(static_cast<long long>(whole)) + " MB";
}

std::string_view stage_name(FlashStage stage) {
  switch (stage) {
    case FlashStage::connecting: return "connecting";
    case FlashStage::writing: return "writing";
    case FlashStage::done: return "done";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new stage lacks a case.
  return "connecting";
}

Progress::Progress(ProgressCallback callback, std::uint64_t image_size)
    : callback_(std::move(callback)), total_(image_size) {}

void Progress::init(std::uint64_t total) {
  total_ = total;
  callback_(FlashStage::writing, 0, total_);
}

void Progress::update(std::uint64_t current) { callback_(FlashStage::writing, current, total_); }

// The total is passed as the current count too, so the last report shows the whole amount whatever
// the last update said.
void Progress::finish() { callback_(FlashStage::done, total_, total_); }

Status flash_image(const UsbEnv& env, const std::string& port, ByteView image, const ProgressCallback& callback) {
  // The empty test comes first, as image[0] needs at least one byte.
  if (image.empty() || image[0] != kEspImageMagic) {
    return fail("Bundled firmware image is not a valid ESP image (missing 0xE9 magic).");
  }
  callback(FlashStage::connecting, 0, 0);

  auto records = env.enumerator->list();
  if (!records) return fail("list serial ports: " + records.error());
  // Points into records, which therefore has to stay alive and unchanged until the identity has
  // been copied out below.
  const platform::serial::PortRecord* record = nullptr;
  for (const auto& r : *records) {
    if (r.path == port) {
      record = &r;
      break;
    }
  }
  if (record == nullptr || record->transport != platform::serial::Transport::usb) {
    return fail(port + " is not a USB serial port \u2014 is the device plugged in over USB?");
  }
  const UsbIdentity usb{record->vid, record->pid};

  platform::serial::OpenOptions options;
  options.baud_rate = kRomBaud;
  options.exclusive = true;
  auto opened = env.open_port(port, options);
  if (!opened) return fail("Couldn't open " + port + ": " + opened.error());
  platform::serial::Port& link = **opened;

  // Declared after opened, so the flasher is destroyed before the port it works on is closed.
  auto flasher = RomFlasher::connect(link, usb, env.limits);
  if (!flasher) {
    return fail("Couldn't connect to the device on " + port + ": " + flasher.error() +
                ". Make sure it's plugged in over USB; if it won't connect, hold the BOOT button while plugging in.");
  }

  if (auto info = (*flasher)->device_info()) {
    const auto extent = partition_table_extent(image);
    // An exact fit passes: an extent of 4 MiB on a 4 MiB flash is written. An image without a
    // table at 0x8000 has no extent and is not compared.
    if (extent && info->flash_size < *extent) {
      // Nothing was written: let the controller run its old firmware again.
      (*flasher)->hard_reset();
      return fail(size_check_text(image, *extent, info->flash_size));
    }
  } else {
    platform::log::err(kLogTag, "flash size of the " + std::string((*flasher)->chip().name) + " on " + port +
                                    " unknown (" + info.error() + "); writing without the partition-size check");
  }

  Progress progress(callback, image.size());
  if (auto ok = (*flasher)->write_image(0, image, progress); !ok) {
    return fail("Firmware flash failed: " + ok.error());
  }
  (*flasher)->hard_reset();
  return {};
}

}  // namespace zelvo::firmware_flash
