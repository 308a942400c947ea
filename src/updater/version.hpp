#pragma once

// Semantic versions as the update feed and the application's own version write
// them, and which of two comes first.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5" (a leading "v" is allowed; build
// metadata is read and dropped). Nothing for anything else: missing parts,
// leading zeros, empty identifiers, other characters.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first, then a pre-release comes before its release, and
// pre-release identifiers compare one by one (numbers numerically and below
// words, words in ASCII order, a shorter list first when all else is equal).
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

// True only when both read as versions and `candidate` comes after `current`.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace zelvo::updater
