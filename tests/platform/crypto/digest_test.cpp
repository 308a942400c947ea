/*
 * Checks SHA-256 and MD5 against known digests. Each table row goes through check_all_ways, which
 * first compares the one-shot function with the expected hex, then uses that result as the
 * reference for the incremental hasher. A separate test feeds SHA-256 a long input in chunks.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/crypto/sha256.hpp"

namespace zelvo::platform::crypto {
namespace {

using test::hex;
using test::to_bytes;

struct DigestCase {
  std::string message;
  const char* digest;
};

// Hasher is named by the caller and OneShot is deduced. A failed ASSERT returns from this helper
// only, so the caller's loop still runs its remaining cases.
template <class Hasher, class OneShot>
void check_all_ways(const DigestCase& c, OneShot one_shot) {
  const ByteView message = as_bytes(c.message);
  auto once = one_shot(message);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(to_bytes(*once), hex(c.digest)) << '"' << c.message << '"';

  // Every split of the message into two pieces gives the same digest, and a
  // finished hasher starts over with the next message.
  Hasher hasher;
  // The bound is inclusive so that both empty pieces are tried: "abc" splits as 0+3, 1+2, 2+1 and
  // 3+0.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    hasher.update(message.first(split)).update(message.subspan(split));
    auto pieces = hasher.finish();
    ASSERT_TRUE(pieces) << pieces.error();
    EXPECT_EQ(*pieces, *once) << "split at " << split;
  }
}

TEST(Sha256, MatchesKnownDigests) {
  const DigestCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) check_all_ways<Sha256>(c, [](ByteView m) { return sha256(m); });
}

TEST(Sha256, HashesAMillionBytesInChunks) {
  const std::string chunk(1000, 'a');
  Sha256 hasher;
  // 1000 is not a multiple of the 64-byte block, so chunks straddle block boundaries.
  for (int i = 0; i < 1000; ++i) hasher.update(as_bytes(chunk));
  auto digest = hasher.finish();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(to_bytes(*digest),
            hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

TEST(Md5, MatchesKnownDigests) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const auto& c : cases) check_all_ways<Md5>(c, [](ByteView m) { return md5(m); });
}

}  // namespace
}  // namespace zelvo::platform::crypto
