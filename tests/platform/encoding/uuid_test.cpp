#include "platform/encoding/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelvo::platform::encoding {
namespace {

bool is_dash_position(std::size_t p) { return p == 8 || p == 13 || p == 18 || p == 23; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidV4, FormatVersionAndVariantHoldOverManyDraws) {
  constexpr int kDraws = 2000;
  std::set<std::string> seen;
  // Characters met at each position: random positions must take every hex digit,
  // the version position only '4', the variant position all of 8, 9, a, b.
  std::set<char> at[36];
  for (int i = 0; i < kDraws; ++i) {
    auto uuid = uuid_v4();
    ASSERT_TRUE(uuid) << uuid.error();
    ASSERT_EQ(uuid->size(), 36u) << *uuid;
    for (std::size_t p = 0; p < 36; ++p) {
      const char c = (*uuid)[p];
      ASSERT_TRUE(is_dash_position(p) ? c == '-' : is_lower_hex(c)) << *uuid;
      at[p].insert(c);
    }
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  for (std::size_t p = 0; p < 36; ++p) {
    if (is_dash_position(p)) continue;
    if (p == 14) {
      EXPECT_EQ(at[p], std::set<char>{'4'});
    } else if (p == 19) {
      EXPECT_EQ(at[p], (std::set<char>{'8', '9', 'a', 'b'}));
    } else {
      // 2000 draws of a uniform hex digit miss one of the 16 with odds near 1e-55.
      EXPECT_EQ(at[p].size(), 16u) << "position " << p;
    }
  }
}

}  // namespace
}  // namespace zelvo::platform::encoding
