// Reads any bytes as the update feed's answer to a check (status 200, the body
// complete) for the platform "linux-x86_64". The answer is a release with a
// version, a package URL and a signature that are not empty, or a failure
// naming the update server; a body nested past the depth limit never reads.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/types.hpp"
#include "platform/json/json.hpp"
#include "updater/feed.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelvo::platform::http::Response answer;
  answer.status = 200;
  answer.body_state = zelvo::platform::http::BodyState::complete;
  answer.body.assign(data, data + size);
  const auto release = zelvo::updater::read_feed_answer(answer, "linux-x86_64");
  const bool parses = zelvo::platform::json::parse_outside(zelvo::as_text(answer.body)).has_value();
  if (!release) {
    check(release.error().starts_with("the update server"));
    return 0;
  }
  check(parses);
  check(release->has_value());  // only a 204 answers nothing
  const auto& r = **release;
  check(!r.version.empty() && !r.url.empty() && !r.signature.empty());
  return 0;
}
