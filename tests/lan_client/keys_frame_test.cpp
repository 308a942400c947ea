/*
 * Checks the text form of LAN keys, the counters that frames carry and the sealed frame layout.
 * Key text goes through decode_key or lib::normalize_lan_key, while the frame tests use raw
 * 32-byte keys from make_key. seal_frame is given its direction and counter, so its output can be
 * predicted byte for byte; seal picks both itself. open accepts only the device_to_app direction,
 * so frames meant to open are built with seal_frame. Error texts are compared whole, so rewording
 * one breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "lan_client/frame.hpp"
#include "lan_client/keys.hpp"
#include "lan_test_support.hpp"
#include "lib/lan_key.hpp"
#include "platform/crypto/aes_gcm.hpp"

namespace zelvo::lan_client {
namespace {

using testing::key_text;
using testing::make_key;

const std::string kCanonical = key_text(make_key(7));  // 44 characters, ends in one '='

// Takes the text by value, so the shared canonical string stays unchanged. Index 42 is the last of
// the 43 data characters, just before the '='.
std::string with_last_data_char(std::string text, char c) {
  text[42] = c;
  return text;
}

TEST(DecodeKey, AcceptsOnlyTheCanonicalPaddedFormOf32Bytes) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // The last data character carries two unused low bits; set one of them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The low two index bits of a canonical last character are zero, so OR with 1 always gives a
  // different character, one that differs only in bits the 32 bytes don't use.
  const char stray = alphabet[alphabet.find(kCanonical[42]) | 1];
  const std::vector<Case> cases = {
      {kCanonical, ""},
      {"  " + kCanonical + "\n", ""},
      {"\xC2\xA0" + kCanonical + "\xE3\x80\x80", ""},  // no-break space, ideographic space
      {kCanonical.substr(0, 43), "bad LAN key base64: length is not a multiple of 4"},
      {with_last_data_char(kCanonical, stray), "bad LAN key base64: non-zero trailing bits"},
      {"*" + kCanonical.substr(1), "bad LAN key base64: invalid character at offset 0"},
      {key_text(Key{}).substr(0, 24), "LAN key must be exactly 32 bytes"},  // 18 bytes of zeros
      {"", "LAN key must be exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    auto key = decode_key(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.input << ": " << key.error();
      EXPECT_EQ(*key, make_key(7));
    } else {
      ASSERT_FALSE(key.has_value()) << c.input;
      EXPECT_EQ(key.error(), c.error) << c.input;
    }
  }
  // Sixteen bytes encode to well-formed, padded base64, so only the length check can refuse this
  // input.
  auto sixteen = decode_key(platform::encoding::base64_encode(Bytes(16, 0xAB)));
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error(), "LAN key must be exactly 32 bytes");
}

TEST(NormalizeLanKey, CanonicalisesGivenKeysAndMintsMissingOnes) {
  EXPECT_EQ(lib::normalize_lan_key(" \t" + kCanonical + "\r\n"), kCanonical);
  EXPECT_EQ(lib::normalize_lan_key(kCanonical), kCanonical);

  struct Case {
    std::string input;
    std::string error;
  };
  // An empty or blank string counts as a given key of 0 bytes and is refused; it doesn't ask for a
  // new key as std::nullopt does.
  const std::vector<Case> refused = {
      {"", "Invalid LAN key: decoded to 0 bytes, expected exactly 32."},
      {"   ", "Invalid LAN key: decoded to 0 bytes, expected exactly 32."},
      {platform::encoding::base64_encode(Bytes(16, 1)), "Invalid LAN key: decoded to 16 bytes, expected exactly 32."},
      {kCanonical.substr(0, 43), "Invalid LAN key: not valid base64."},
      {"not base64 at all!!", "Invalid LAN key: not valid base64."},
  };
  for (const auto& c : refused) {
    auto normalised = lib::normalize_lan_key(c.input);
    ASSERT_FALSE(normalised.has_value()) << c.input;
    EXPECT_EQ(normalised.error(), c.error) << c.input;
  }

  // With no key given, each call must mint its own. The result has to be in the 44-character form
  // that decode_key accepts, or a freshly made key could not be used.
  auto first = lib::normalize_lan_key(std::nullopt);
  auto second = lib::normalize_lan_key(std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 44u);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(decode_key(*first).has_value());
}

TEST(NextCounter, OpensAMillisecondRangeAndNeverGoesBack) {
  std::atomic<std::uint64_t> last{0};
  // The millisecond sits above 20 low bits, which leaves 1,048,576 counters for each millisecond.
  // The shifted value is about 1.78e18 and fits in 64 bits.
  const std::uint64_t base = std::uint64_t{1'700'000'000'000} << 20;
  EXPECT_EQ(next_counter_at(last, 1'700'000'000'000), base);
  EXPECT_EQ(next_counter_at(last, 1'700'000'000'000), base + 1);  // same millisecond
  EXPECT_EQ(next_counter_at(last, 1'699'999'999'000), base + 2);  // clock stepped back
  // The new millisecond's start lies above the last counter, base + 2, so the clock value is used
  // again instead of last + 1.
  EXPECT_EQ(next_counter_at(last, 1'700'000'000'001), base + (1u << 20));

  std::atomic<std::uint64_t> fresh{0};
  // Time 0 would give counter 0, which is not above the stored 0, so the result is last + 1.
  EXPECT_EQ(next_counter_at(fresh, 0), 1u);  // clock before 1970
}

TEST(NextCounter, IsUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer vector already has its full
      // size, so the recording needs no lock. t is captured by value because the loop goes on
      // changing it.
      for (int i = 0; i < kEach; ++i) taken[t].push_back(next_counter());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) {
    // is_sorted lets equal neighbours pass; the size of the set below is what catches duplicates,
    // within a thread or between threads.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
}

// The layout a controller relies on, spelled out with the raw cipher.
TEST(Frame, MatchesTheWireLayout) {
  const Key key = make_key(3);
  const std::string text = R"({"s":"hi"})";
  auto frame = seal_frame(key, Direction::device_to_app, 0x0102030405060708, as_bytes(text));
  ASSERT_TRUE(frame);
  const Bytes header = {0x01, 0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  // The 26 extra bytes are the 10-byte header and the 16-byte GCM tag, so this 10-byte text gives
  // a 36-byte frame.
  ASSERT_EQ(frame->size(), text.size() + 26);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), frame->begin()));
  // The nonce is the direction byte, three zeros and the counter in the same little-endian order
  // as in the header.
  const platform::crypto::Nonce12 nonce = {0x02, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  auto expected = platform::crypto::aes256_gcm_seal(key, nonce, header, as_bytes(text));
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::equal(expected->begin(), expected->end(), frame->begin() + 10));
  EXPECT_EQ(frame_counter(*frame), 0x0102030405060708u);

  auto opened = open(key, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), text);
}

TEST(Frame, OpenRefusesInTheDocumentedOrder) {
  const Key key = make_key(4);
  auto empty = seal_frame(key, Direction::device_to_app, 5, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 26u);
  auto opened = open(key, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // One byte less than the smallest frame, which is a header and a tag around an empty payload.
  EXPECT_EQ(open(key, ByteView(empty->data(), 25)).error(), "frame too short");

  auto device = seal_frame(key, Direction::device_to_app, 99, as_bytes(std::string_view("payload")));
  ASSERT_TRUE(device);
  // Flips each bit of the 33-byte frame in turn. The version and direction bytes have errors of
  // their own; a change in the counter, ciphertext or tag shows up only as failed authentication.
  for (std::size_t byte = 0; byte < device->size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = *device;
      altered[byte] ^= static_cast<std::uint8_t>(1u << bit);
      auto refused = open(key, altered);
      ASSERT_FALSE(refused) << byte << "/" << bit;
      if (byte == 0) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", altered[0]);
        EXPECT_EQ(refused.error(), std::string("unexpected protocol version 0x") + hex);
      } else if (byte == 1) {
        EXPECT_EQ(refused.error(), "unexpected direction byte on inbound frame");
      } else {
        EXPECT_EQ(refused.error(), "AES-GCM auth failed \u2014 frame dropped");
      }
    }
  }
  // Turning 0x01 into 0x02 changes two bits, so the single flips above never produce this version.
  Bytes version_two = *device;
  version_two[0] = 0x02;
  EXPECT_EQ(open(key, version_two).error(), "unexpected protocol version 0x02");
  EXPECT_EQ(open(make_key(5), *device).error(), "AES-GCM auth failed \u2014 frame dropped");
}

TEST(Frame, OwnFramesDoNotOpenAndDirectionsNeverShareANonce) {
  const Key key = make_key(6);
  auto ours = seal(key, as_bytes(std::string_view("same")));
  ASSERT_TRUE(ours);
  EXPECT_EQ(open(key, *ours).error(), "unexpected direction byte on inbound frame");
  // Same key, counter and text as the frame from seal, so the direction is the only input that
  // differs.
  auto theirs = seal_frame(key, Direction::device_to_app, frame_counter(*ours), as_bytes(std::string_view("same")));
  ASSERT_TRUE(theirs);
  // The comparison starts after the header, whose direction byte would make the frames differ
  // anyway.
  EXPECT_FALSE(std::equal(ours->begin() + 10, ours->end(), theirs->begin() + 10));

  auto later = seal(key, as_bytes(std::string_view("same")));
  ASSERT_TRUE(later);
  EXPECT_GT(frame_counter(*later), frame_counter(*ours));
}

}  // namespace
}  // namespace zelvo::lan_client
