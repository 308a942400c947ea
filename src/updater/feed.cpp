/*
 * Fills in the address of the update feed and reads its answer. read_feed_answer settles status
 * and completeness before it parses, then takes the version from the top level and the package
 * from the platform's entry or the top level.
 */
#include "updater/feed.hpp"

#include <nlohmann/json.hpp>

#include "platform/http/messages.hpp"
#include "platform/json/json.hpp"

namespace zelvo::updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` cannot loop
  // forever. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A value of another type, such as null or a number, counts as absent; for notes and pub_date that
// is no failure.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string endpoint_url(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
  std::string url(endpoint_template);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Result<std::optional<Release>> read_feed_answer(const platform::http::Response& answer, std::string_view platform_key) {
  if (answer.status == 204) return std::optional<Release>{};
  if (answer.status != 200) return fail("the update server answered " + platform::http::status_text(answer.status));
  if (answer.body_state != platform::http::BodyState::complete) {
    return fail("the update server's answer broke off before its end");
  }
  const auto parsed = platform::json::parse_outside(as_text(answer.body));
  if (!parsed) return fail("the update server's answer is not a release description: " + parsed.error());
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return fail("the update server's answer is not a release description");
  Release release;
  auto version = text_of(json, "version");
  if (!version || version->empty()) return fail("the update server's release has no version");
  release.version = *version;
  release.notes = text_of(json, "notes");
  release.pub_date = text_of(json, "pub_date");

  // Points into `parsed`, which outlives it. Without a "platforms" object the top level serves as
  // the package.
  const nlohmann::json* package = &json;
  if (auto platforms = json.find("platforms"); platforms != json.end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(platform_key));
    // Once "platforms" is an object, a missing key fails even if the top level has a url.
    if (entry == platforms->end() || !entry->is_object()) {
      return fail("the update server's release has no package for " + std::string(platform_key));
    }
    package = &*entry;
  }
  auto url = text_of(*package, "url");
  auto signature = text_of(*package, "signature");
  // An empty text is treated like a missing one, so a returned release has both fields filled.
  if (!url || url->empty() || !signature || signature->empty()) {
    return fail("the update server's release has no package for " + std::string(platform_key));
  }
  release.url = *url;
  release.signature = *signature;
  return std::optional<Release>(std::move(release));
}

}  // namespace zelvo::updater
