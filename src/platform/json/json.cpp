#include "platform/json/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace zelvo::platform::json {
namespace {

// Invalid UTF-8 in a value must not throw on the way out; it becomes U+FFFD.
constexpr auto kOnBadUtf8 = nlohmann::json::error_handler_t::replace;

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

template <class J>
Result<J> parse_without_duplicates(std::string_view text) {
  // One key set per open container; arrays get an empty set that is never used.
  std::vector<std::set<std::string>> open;
  auto callback = [&open](int, nlohmann::detail::parse_event_t event, J& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (open.size() >= kMaxNesting) throw TooDeep{};
        open.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        auto key = parsed.template get<std::string>();
        if (open.empty() || !open.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const DuplicateKey& dup) {
    return fail("duplicate key \"" + dup.key + "\"");
  } catch (const TooDeep&) {
    return fail(too_deep_text());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The parser itself keeps its own stack, so only what is done with the value
// afterwards recurses: counting the open containers while reading is enough.
template <class J>
Result<J> parse_within_depth(std::string_view text) {
  std::size_t open = 0;
  auto callback = [&open](int, nlohmann::detail::parse_event_t event, J&) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (++open > kMaxNesting) throw TooDeep{};
        break;
      case E::object_end:
      case E::array_end:
        --open;
        break;
      case E::key:
      case E::value:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return fail(too_deep_text());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::string dump_sorted(const Json& value) { return value.dump(-1, ' ', false, kOnBadUtf8); }

std::string dump_sorted(const Record& value) {
  // Json keeps its object keys in a std::map, which sorts them at every depth.
  return dump_sorted(Json(value));
}

std::string dump_for_page(const Record& value) { return value.dump(-1, ' ', /*ensure_ascii=*/true, kOnBadUtf8); }

std::string dump_record(const Record& value) { return value.dump(-1, ' ', false, kOnBadUtf8); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, kOnBadUtf8); }

std::string dump_pretty(const Record& value) { return value.dump(2, ' ', false, kOnBadUtf8); }

std::string too_deep_text() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

Result<Json> parse_outside(std::string_view text) { return parse_within_depth<Json>(text); }

Result<Record> parse_outside_record(std::string_view text) { return parse_within_depth<Record>(text); }

Result<Json> parse_strict(std::string_view text) { return parse_without_duplicates<Json>(text); }

Result<Record> parse_strict_record(std::string_view text) {
  return parse_without_duplicates<Record>(text);
}

}  // namespace zelvo::platform::json
