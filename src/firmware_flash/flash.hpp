#pragma once

// Writing a bundled firmware image to a controller on a USB serial port, with
// the checks that keep a wrong image off it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "firmware_flash/env.hpp"
#include "firmware_flash/rom_flasher.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::firmware_flash {

// The image of a model word, relative to the resource directory: brava, lumo,
// torvi and varlo (exact, case-sensitive); none for anything else.
std::optional<std::string_view> firmware_file_for(std::string_view variant);

// The model words whose images usb_bundled_firmware looks for, in its order.
inline constexpr std::string_view kBundledVariants[] = {"lumo", "brava", "torvi", "varlo"};

inline constexpr std::uint8_t kEspImageMagic = 0xE9;
inline constexpr std::size_t kPartitionTableOffset = 0x8000;

// The highest end (offset + size, saturating) among the partition-table entries
// at 0x8000, or none when the image has no table there.
std::optional<std::uint32_t> partition_table_extent(ByteView image);

// The byte count in whole MiB (halves to even), e.g. "16 MB".
std::string mb(std::uint32_t bytes);

enum class FlashStage { connecting, writing, done };
std::string_view stage_name(FlashStage stage);

using ProgressCallback = std::function<void(FlashStage stage, std::uint64_t current, std::uint64_t total)>;

// The flasher's progress receiver: init and update report writing, finish
// reports done; the total starts as the image's size.
class Progress final : public ProgressReceiver {
 public:
  Progress(ProgressCallback callback, std::uint64_t image_size);
  void init(std::uint64_t total) override;
  void update(std::uint64_t current) override;
  void finish() override;

 private:
  ProgressCallback callback_;
  std::uint64_t total_;
};

// Writes `image` whole at flash address 0 of the controller on `port` through
// its ROM bootloader: refuses anything that is not an ESP image, a port the
// system does not list as USB, and an image whose partition table reaches past
// the controller's flash. Blocks its thread for the whole flash.
Status flash_image(const UsbEnv& env, const std::string& port, ByteView image, const ProgressCallback& callback);

}  // namespace zelvo::firmware_flash
