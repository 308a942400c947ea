#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace zelvo::updater {
namespace {

TEST(SemanticVersion, OnlyAStrictlyLaterVersionIsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.26", "0.1.25", true},
      {"0.1.25", "0.1.25", false},
      {"0.1.24", "0.1.25", false},   // never a downgrade
      {"0.10.0", "0.9.9", true},     // numbers, not text
      {"1.0.0", "0.99.99", true},
      {"v0.2.0", "0.1.25", true},
      {"0.2.0-rc.1", "0.1.25", true},
      {"0.2.0-rc.1", "0.2.0", false},  // a pre-release comes before its release
      {"0.2.0", "0.2.0-rc.1", true},
      {"0.2.0-rc.10", "0.2.0-rc.9", true},
      {"0.2.0-rc.1", "0.2.0-beta.5", true},
      {"0.2.0-alpha.1", "0.2.0-alpha", true},
      {"0.2.0-alpha", "0.2.0-1", true},  // words after numbers
      {"0.2.0+build.7", "0.2.0", false},  // build metadata has no precedence
      {"0.2", "0.1.25", false},           // not a version
      {"0.2.0.1", "0.1.25", false},
      {"01.2.0", "0.1.25", false},
      {"0.2.0-", "0.1.25", false},
      {"0.2.0-rc..1", "0.1.25", false},
      {"", "0.1.25", false},
      {"0.2.0", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace zelvo::updater
