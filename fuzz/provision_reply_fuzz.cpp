// Reads any bytes as what the provisioning port sent back before its line feed
// or its close. The reply reads exactly when its first line is at most the
// longest line taken, is one JSON value and nests no deeper than the limit;
// what reads writes out and reads back as itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan_client/provision.hpp"
#include "platform/json/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The deepest nesting of `value`, counted without recursion.
std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    ++depth;
    if (depth > deepest) deepest = depth;
    for (const auto& inner : *at) pending.emplace_back(&inner, depth);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lan = zelvo::lan_client;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto reply = lan::read_provision_reply(received);
  const std::string_view line = received.substr(0, received.find('\n'));
  if (line.size() > lan::kMaxProvisionReplyBytes) {
    check(!reply && reply.error() == "bad provisioning response JSON: the reply is longer than 4096 bytes");
    return 0;
  }
  const auto parsed = zelvo::platform::json::parse_outside(line);
  check(reply.has_value() == parsed.has_value());
  if (!reply) {
    check(reply.error().starts_with("bad provisioning response JSON: "));
    return 0;
  }
  check(depth_of(*reply) <= zelvo::platform::json::kMaxNesting);
  const std::string written = zelvo::platform::json::dump_sorted(*reply);
  const auto again = zelvo::platform::json::parse_outside(written);
  check(again && *again == *reply);
  return 0;
}
