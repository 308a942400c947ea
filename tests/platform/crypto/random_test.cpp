#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform::crypto {
namespace {

TEST(Random, FillsWhatWasAskedWithFreshBytes) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, (std::array<std::uint8_t, 32>{}));

  auto bytes = random_bytes(1000);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 1000u);
  // A buffer left unfilled past some point would show up as a zero tail.
  EXPECT_NE(Bytes(bytes->end() - 32, bytes->end()), Bytes(32, 0));

  EXPECT_TRUE(random_fill({}));
}

}  // namespace
}  // namespace zelvo::platform::crypto
