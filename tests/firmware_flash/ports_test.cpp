// The port list through a double of the system's enumerator (a pty carries no
// USB identity), and the small pure pieces the console and flasher rest on.

#include "firmware_flash/ports.hpp"

#include <gtest/gtest.h>

#include "firmware_flash/flash.hpp"
#include "firmware_flash/line_text.hpp"
#include "firmware_flash/rom_protocol.hpp"
#include "firmware_flash/slip.hpp"
#include "usb_fixtures.hpp"

namespace zelvo::firmware_flash {
namespace {

using platform::serial::PortRecord;
using platform::serial::Transport;
using testing::FakeEnumerator;
using testing::usb_record;

TEST(ListPorts, KeepsUsbPortsWithEspOnesFirstInTheSystemsOrder) {
  // Non-USB entries sit between the USB ones, and a USB port that is not marked as ESP comes
  // before those that are, so filtering and reordering both show. /dev/ttyACM0 moves to the end
  // while the marked ports keep their relative order.
  FakeEnumerator system(std::vector<PortRecord>{
      {"/dev/ttyS0", Transport::native, 0, 0, std::nullopt},
      usb_record("/dev/ttyACM0", 0x2341, 0x0043, "Arduino Uno"),
      usb_record("/dev/ttyUSB1", 0x1A86, 0x7523),
      {"/dev/rfcomm0", Transport::bluetooth, 0, 0, std::nullopt},
      usb_record("/dev/ttyUSB2", 0x0403, 0x6001, "FT232R"),
      usb_record("/dev/ttyACM1", 0x303A, 0x1001, "USB JTAG/serial debug unit"),
      usb_record("/dev/ttyUSB3", 0x10C4, 0xEA60),
  });
  auto ports = list_ports(system);
  std::vector<std::string> names;
  // The star folds is_esp into the name, so one comparison covers the order and the flag.
  for (const auto& p : ports) names.push_back(p.port_name + (p.is_esp ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyUSB1*", "/dev/ttyUSB2*", "/dev/ttyACM1*", "/dev/ttyUSB3*",
                                             "/dev/ttyACM0"}));
}

TEST(ListPorts, AFailingEnumerationIsAnEmptyList) {
  FakeEnumerator broken(fail("no access to sysfs"));
  // The error is dropped, and the caller cannot tell a failed enumeration from a system without
  // USB ports.
  EXPECT_TRUE(list_ports(broken).empty());
  FakeEnumerator none(std::vector<PortRecord>{{"/dev/ttyS0", Transport::native, 0, 0, std::nullopt}});
  EXPECT_EQ(to_json(list_ports(none)).dump(), "[]");
}

TEST(ListPorts, JsonFormKeepsFieldOrderAndWritesAMissingProductAsNull) {
  const SerialPortInfo with{"/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001, true};
  const SerialPortInfo without{"/dev/ttyUSB0", std::nullopt, 0x2341, 0x43, false};
  // JSON has no hex numbers, so the ids appear in decimal: 0x303A is 12346 and 0x1001 is 4097.
  EXPECT_EQ(
      to_json(with).dump(),
      R"({"portName":"/dev/ttyACM0","product":"USB JTAG/serial debug unit","vid":12346,"pid":4097,"isEsp":true})");
  EXPECT_EQ(to_json(without).dump(), R"({"portName":"/dev/ttyUSB0","product":null,"vid":9025,"pid":67,"isEsp":false})");
}

TEST(LineText, QuoteEscapedEscapesLikeADebugString) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
      {"caf\xC3\xA9 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xEF\xBF\xBD\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quote_escaped(input), expected) << input;
}

TEST(LineText, LossyDecodingReplacesEachInvalidSequence) {
  // Some expected strings are split in two because a hex escape takes every hex digit that
  // follows: "\xBDb" would be read as one escape. For the surrogate, 0xED cannot be followed by
  // 0xA0, so each of the three bytes is invalid alone and gets its own replacement, whereas 0xE2
  // 0x82 is a valid beginning and counts once.
  const std::pair<Bytes, std::string> cases[] = {
      {{'o', 'k'}, "ok"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{'a', 0xFF, 'b'},
       "a\xEF\xBF\xBD"
       "b"},
      // a three-byte character cut short counts as one replacement
      {{0xE2, 0x82, 'x'},
       "\xEF\xBF\xBD"
       "x"},
      // a character split between two reads: each read decodes on its own
      {{0xE2}, "\xEF\xBF\xBD"},
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(decode_utf8_lossy(input), expected);
}

TEST(LineText, TrimAndCutCountCharactersNotBytes) {
  // C2 A0 is the no-break space and E3 80 80 the ideographic space; trimming ASCII blanks alone
  // would leave both.
  EXPECT_EQ(trim_unicode(" \t\r\xC2\xA0value\xE3\x80\x80\r "), "value");
  EXPECT_EQ(trim_unicode("  "), "");
  // Two characters are four of the six bytes here; a cut after two bytes would keep just one.
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("short", 60), "short");
}

TEST(FirmwareFileFor, NamesTheFourModelsExactly) {
  // The match is exact: a capital letter or a trailing space already gives no file.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"brava", "firmware/zelvo-brava-esp32s3.factory.bin"},
      {"lumo", "firmware/zelvo-lumo-mp3.factory.bin"},
      {"torvi", "firmware/zelvo-torvi-esp32s3.factory.bin"},
      {"varlo", "firmware/zelvo-v2-esp32s3-varlo.factory.bin"},
      {"Brava", std::nullopt},
      {"nixel", std::nullopt},
      {"brava ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, path] : cases) {
    auto found = firmware_file_for(word);
    // Both branches are given the same optional type, so a missing file compares equal to the
    // table's nullopt.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, path) << word;
  }
}

// One partition-table entry at `at`: magic, offset, size.
void put_entry(Bytes& image, std::size_t at, std::uint32_t offset, std::uint32_t size, bool magic = true) {
  // The caller must leave at least 12 bytes from `at`, as nothing is checked here. Without the
  // magic the entry starts with 0xEB 0xEB, which ends the table.
  image[at] = magic ? 0xAA : 0xEB;
  image[at + 1] = magic ? 0x50 : 0xEB;
  // Little-endian, lowest byte first: 0x9000 is stored as 00 90 00 00. The size follows in the
  // same form at byte 8.
  for (int i = 0; i < 4; ++i) image[at + 4 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  for (int i = 0; i < 4; ++i) image[at + 8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

TEST(PartitionTableExtent, FollowsTheTableToItsFirstForeignEntry) {
  struct Case {
    const char* what;
    std::size_t size;
    std::function<void(Bytes&)> fill;
    std::optional<std::uint32_t> extent;
  };
  // An entry takes 0x20 bytes and its end is offset plus size, so 0x9000 + 0x6000 gives 0xF000. In
  // the saturating row 0xFFFF0000 + 0x20000 would wrap to 0x10000 in 32 bits and make a huge
  // layout look small.
  const Case cases[] = {
      {"image one byte short of an entry", 0x801F, [](Bytes& b) { put_entry(b, 0x8000, 0x9000, 0x6000); },
       std::nullopt},
      {"no magic at 0x8000", 0x9000, [](Bytes&) {}, std::nullopt},
      {"one entry", 0x8020, [](Bytes& b) { put_entry(b, 0x8000, 0x9000, 0x6000); }, 0xF000},
      {"largest end, not the last entry", 0x9000,
       [](Bytes& b) {
         // Ends at 0x400000, past the 0xF000 of the entry after it, so taking the last entry's end
         // would be wrong.
         put_entry(b, 0x8000, 0x10000, 0x3F0000);
         put_entry(b, 0x8020, 0x9000, 0x6000);
       },
       0x400000},
      {"entries after a foreign one are ignored", 0x9000,
       [](Bytes& b) {
         put_entry(b, 0x8000, 0x9000, 0x6000);
         put_entry(b, 0x8020, 0, 0, false);
         // Would raise the extent to 0x1000000 if reading went on past the foreign entry.
         put_entry(b, 0x8040, 0x10000, 0xFF0000);
       },
       0xF000},
      {"an entry cut by the image's end ends the table", 0x8030,
       [](Bytes& b) {
         put_entry(b, 0x8000, 0x9000, 0x6000);
         // The magic is there, but the image stops 0x10 bytes into this entry. Its offset and size
         // bytes are still the 0xFF fill, so counting it would push the extent far above 0xF000.
         b[0x8020] = 0xAA;
         b[0x8021] = 0x50;
       },
       0xF000},
      {"an end past 4 GiB saturates", 0x8020, [](Bytes& b) { put_entry(b, 0x8000, 0xFFFF0000, 0x20000); }, 0xFFFFFFFF},
      {"nothing at or past 0x9000 is read", 0xA000,
       [](Bytes& b) {
         // Fills the table area with 128 entries that each end at 0x11000, so no foreign entry
         // stops the reading before 0x9000.
         for (std::size_t at = 0x8000; at < 0x9000; at += 0x20) put_entry(b, at, 0x10000, 0x1000);
         // Ends at 0x10000000, which would show at once if the limit were missed.
         put_entry(b, 0x9000, 0x10000, 0xFFF0000);
       },
       0x11000},
  };
  for (const auto& c : cases) {
    // The 0xFF fill carries no entry magic, so the table ends by itself after the last entry a
    // case writes.
    Bytes image(c.size, 0xFF);
    image[0] = 0xE9;
    c.fill(image);
    EXPECT_EQ(partition_table_extent(image), c.extent) << c.what;
  }
}

TEST(Mb, RoundsWholeMibWithHalvesToEven) {
  // Exact halves go to the even neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2, while a
  // single byte above 2.5 gives 3. The largest 32-bit value must round up to 4096 without
  // overflowing.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0 MB"},
      {4 * 1024 * 1024, "4 MB"},
      {4 * 1024 * 1024 + 64 * 1024, "4 MB"},
      {1024 * 1024 / 2, "0 MB"},
      {3 * 1024 * 1024 / 2, "2 MB"},
      {5 * 1024 * 1024 / 2, "2 MB"},
      {5 * 1024 * 1024 / 2 + 1, "3 MB"},
      {0xFFFFFFFF, "4096 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(mb(bytes), text) << bytes;
}

TEST(FlashSizeFromJedec, KnowsTheElevenSizesUnderEveryCoding) {
  // The top byte carries the size, and the low byte differs between rows without affecting it.
  // From 0x12 a step doubles the size, so 0x16 is 256 KiB * 16 = 4 MiB; 0x20 and 0x32 begin
  // codings of their own. 0x11 and 0x23 lie just outside and give nothing.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {0x1240C8, 256 * 1024},   {0x1640C8, 4 * 1024 * 1024}, {0x1840EF, 16 * 1024 * 1024}, {0x1C20C2, 256u << 20},
      {0x2020C2, 64u << 20},    {0x2220C2, 256u << 20},      {0x3260C8, 256 * 1024},       {0x3960C8, 32u << 20},
      {0x1140C8, std::nullopt}, {0xFFFFFF, std::nullopt},    {0x000000, std::nullopt},     {0x2340C8, std::nullopt},
  };
  for (const auto& [id, size] : cases) EXPECT_EQ(rom::flash_size_from_jedec(id), size) << std::hex << id;
}

TEST(Slip, FramesSurviveEscapesAndNoiseBetweenThem) {
  // Holds the frame delimiter 0xC0, the escape byte 0xDB, and 0xDC and 0xDD, which have a special
  // meaning after an escape but must pass unchanged on their own.
  const Bytes packet{0x01, 0xC0, 0xDB, 0x00, 0xDC, 0xDD, 0xC0};
  const std::string banner = "ESP-ROM boot text\r\n";
  Bytes stream(banner.begin(), banner.end());
  // Two frames through one decoder show that it starts afresh after a packet and that the noise
  // after the first does not leak into the second.
  for (int i = 0; i < 2; ++i) {
    auto framed = slip::encode(packet);
    stream.insert(stream.end(), framed.begin(), framed.end());
    stream.insert(stream.end(), {'n', 'o', 'i', 's', 'e'});
  }
  slip::Decoder decoder;
  std::vector<Bytes> got;
  for (std::uint8_t b : stream) {
    if (auto p = decoder.feed(b)) got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<Bytes>{packet, packet}));
}

}  // namespace
}  // namespace zelvo::firmware_flash
