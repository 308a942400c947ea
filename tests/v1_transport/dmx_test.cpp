/*
 * Pins the bytes that encode_dmx_realtime makes from DMX text commands, and the clamping in
 * strobe_rate_byte. A table row is a command text with its expected frame in hex, or none where
 * the command must be refused; encode() splits off the name and expect_cases() compares. Colour,
 * dimmer and fade fields are whole numbers that are refused when out of range, while the strobe
 * rate is a decimal number that is clamped to a byte.
 */
#include "v1_transport/dmx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_hex.hpp"

namespace zelvo::v1_transport {
namespace {

using testing::hex;

// The name as the device service passes it: the text before the first colon.
std::optional<Bytes> encode(const std::string& text) {
  // Without a colon find gives npos and substr takes the whole text, so DMX_FX_OFF is its own
  // name.
  return encode_dmx_realtime(text.substr(0, text.find(':')), text);
}

struct Case {
  std::string text;
  std::optional<std::string> frame;  // hex, or none
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto got = encode(c.text);
    if (c.frame) {
      // Guards the dereference below. On a failure it leaves this function, so the rest of the
      // list is skipped while the calling test goes on.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, hex(*c.frame)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Numbers go out high byte first behind a two-byte length: 513 is 02 01 after 00 02. A leading
// plus and leading zeros are accepted and extra fields ignored; blanks, a minus sign and empty
// fields are refused, and so is 256 as a colour, instead of being wrapped.
TEST(EncodeDmxRealtime, Colour) {
  expect_cases({
      {"DMX_COLOR:1:255:0:128", "01 36 90 00 02 00 01 91 00 03 FF 00 80"},
      {"DMX_COLOR:513:1:2:3:200", "01 36 90 00 02 02 01 91 00 03 01 02 03"},  // white not sent
      {"DMX_COLOR:+1:1:1:1", "01 36 90 00 02 00 01 91 00 03 01 01 01"},
      {"DMX_COLOR:0065535:007:0:0:junk:more", "01 36 90 00 02 FF FF 91 00 03 07 00 00"},
      {"DMX_COLOR:1:256:0:0", std::nullopt},
      {"DMX_COLOR:65536:0:0:0", std::nullopt},
      {"DMX_COLOR:1:2:3", std::nullopt},
      {"DMX_COLOR:1::0:0", std::nullopt},
      {"DMX_COLOR:-1:0:0:0", std::nullopt},
      {"DMX_COLOR:1: 2:3:4", std::nullopt},
      {"DMX_COLOR:1:2 :3:4", std::nullopt},
      {"DMX_COLOR:1:+:3:4", std::nullopt},
      {"DMX_COLOR:1:++2:3:4", std::nullopt},
      {"DMX_COLOR:0x10:2:3:4", std::nullopt},
      {"DMX_COLOR:1:99999999999999999999:3:4", std::nullopt},
  });
}

// The dimmer level is one byte and ends at 255; the fade value takes two and ends at 65535. So 300
// fits a fade and goes out as 01 2C, which is 256 + 44.
TEST(EncodeDmxRealtime, DimmerAndFade) {
  expect_cases({
      {"DMX_DIM:1:128", "01 37 90 00 02 00 01 92 00 01 80"},
      {"DMX_DIM:1:", std::nullopt},
      {"DMX_DIM:1", std::nullopt},
      {"DMX_DIM:1:256", std::nullopt},
      {"DMX_FADE:2:65535", "01 38 90 00 02 00 02 93 00 02 FF FF"},
      {"DMX_FADE:2:300:extra", "01 38 90 00 02 00 02 93 00 02 01 2C"},
      {"DMX_FADE:2:65536", std::nullopt},
      {"DMX_FADE::5", std::nullopt},
  });
}

TEST(EncodeDmxRealtime, StrobeRate) {
  expect_cases({
      {"DMX_STROBE:OFF", "01 3A"},
      {"DMX_STROBE:OFF:anything", "01 3A"},
      {"DMX_STROBE:off", std::nullopt},  // only the exact word; too few parts otherwise
      {"DMX_STROBE:1:5:33", "01 39 90 00 02 00 01 94 00 01 21"},
      {"DMX_STROBE:1:not-used:33:255:0:0:0", "01 39 90 00 02 00 01 94 00 01 21"},
      {"DMX_STROBE:1:5:300.7", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:-4", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:12.9", "01 39 90 00 02 00 01 94 00 01 0C"},
      {"DMX_STROBE:1:5:254.99", "01 39 90 00 02 00 01 94 00 01 FE"},
      {"DMX_STROBE:1:5:255", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:+7.", "01 39 90 00 02 00 01 94 00 01 07"},
      {"DMX_STROBE:1:5:.5", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:2.5e1", "01 39 90 00 02 00 01 94 00 01 19"},
      {"DMX_STROBE:1:5:25E-1", "01 39 90 00 02 00 01 94 00 01 02"},
      {"DMX_STROBE:1:5:1e400", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:-1e400", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:1e-400", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:inf", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:+Infinity", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:-INF", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:NaN", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:-nan", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5", std::nullopt},
      {"DMX_STROBE:1", std::nullopt},
      {"DMX_STROBE", std::nullopt},
      {"DMX_STROBE:1:5:", std::nullopt},
      {"DMX_STROBE:1:5:.", std::nullopt},
      {"DMX_STROBE:1:5:e5", std::nullopt},
      {"DMX_STROBE:1:5:5e", std::nullopt},
      {"DMX_STROBE:1:5:5e+", std::nullopt},
      {"DMX_STROBE:1:5: 5", std::nullopt},
      {"DMX_STROBE:1:5:5 ", std::nullopt},
      {"DMX_STROBE:1:5:0x10", std::nullopt},
      {"DMX_STROBE:1:5:infinit", std::nullopt},
      {"DMX_STROBE:1:5:nan(1)", std::nullopt},
      {"DMX_STROBE:1:5:--5", std::nullopt},
      {"DMX_STROBE:1:5:5,5", std::nullopt},
      {"DMX_STROBE:x:5:5", std::nullopt},
  });
}

TEST(EncodeDmxRealtime, StrobeRatesBeyondADouble) {
  // Out of a double's range either way: only whether the value is huge or tiny
  // decides the byte, wherever the significant digits sit.
  const std::string zeros(400, '0');
  // With 400 zeros the 3 stands at 10^-401, so e402 makes it 30, or 1E: the exponent has to be
  // weighed against the digit's place before a value counts as huge or tiny. Likewise e800 turns
  // such a fraction into 10^399, hence FF. A zero stays 00 under a huge exponent.
  expect_cases({
      {"DMX_STROBE:1:5:1" + zeros, "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:-1" + zeros, "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:0." + zeros + "1", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:0." + zeros + "1e800", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:1" + zeros + "e-800", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:0." + zeros + "3e402", "01 39 90 00 02 00 01 94 00 01 1E"},
      {"DMX_STROBE:1:5:1e99999999999999999999999", "01 39 90 00 02 00 01 94 00 01 FF"},
      {"DMX_STROBE:1:5:1e-99999999999999999999999", "01 39 90 00 02 00 01 94 00 01 00"},
      {"DMX_STROBE:1:5:0e99999999999999999999999", "01 39 90 00 02 00 01 94 00 01 00"},
  });
}

// DMX_FX_OFF gives the same two bytes as DMX_STROBE:OFF and takes no notice of what follows the
// name.
TEST(EncodeDmxRealtime, EffectsOffAndOtherNames) {
  expect_cases({
      {"DMX_FX_OFF", "01 3A"},
      {"DMX_FX_OFF:1:2:garbage", "01 3A"},
      {"GET_SYSTEM:1:2:3:4", std::nullopt},
      {"OUTPUT_ON:1", std::nullopt},
      {"NOT_A_COMMAND:1:2", std::nullopt},
  });
  // The caller upper-cases the name; a name in another case is not a DMX command.
  EXPECT_FALSE(encode_dmx_realtime("dmx_dim", "dmx_dim:1:2"));
  // The field before the first colon is the name as typed and is not examined.
  EXPECT_EQ(encode_dmx_realtime("DMX_DIM", "dmx_dim:1:2"), hex("01 37 90 00 02 00 01 92 00 01 02"));
}

TEST(StrobeRateByte, SaturatesWithoutUndefinedConversions) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct RateCase {
    double rate;
    std::uint8_t expected;
  };
  // Converting a double to an integer type that cannot hold its truncated value is undefined in
  // C++, so the range has to be settled first. The largest double below 255 must still give 254,
  // and NaN, which compares false with both bounds, is expected as 255.
  const std::vector<RateCase> cases = {
      {0.0, 0},
      {-0.0, 0},
      {-0.5, 0},
      {-1e300, 0},
      {-kInf, 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      {0.999, 0},
      {1.0, 1},
      {254.999999, 254},
      {std::nextafter(255.0, 0.0), 254},
      {255.0, 255},
      {255.5, 255},
      {256.0, 255},
      {1e300, 255},
      {kInf, 255},
      {std::numeric_limits<double>::quiet_NaN(), 255},
      {-std::numeric_limits<double>::quiet_NaN(), 255},
  };
  for (const RateCase& c : cases) EXPECT_EQ(strobe_rate_byte(c.rate), c.expected) << c.rate;
}

}  // namespace
}  // namespace zelvo::v1_transport
