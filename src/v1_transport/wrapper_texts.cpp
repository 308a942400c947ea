/*
 * Builds command texts that consist of a command word, a ":" and a JSON object. Arguments go
 * through the JSON writer, so quotes and backslashes in them come out escaped. The token is
 * checked here and the LAN key by the function passed in, and a failure of either yields no text.
 */
#include "v1_transport/wrapper_texts.hpp"

#include <algorithm>

#include "platform/json/json.hpp"

namespace zelvo::v1_transport {
namespace {

using platform::json::Json;

std::string with_object(std::string_view name, const Json& object) {
  return std::string(name) + ":" + platform::json::dump_sorted(object);
}

}  // namespace

std::string iot_start_provisioning_command(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned number.
  const std::uint64_t ts = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  return with_object("START_IOT_PROVISIONING", Json{{"ts", ts}});
}

Result<std::string> hardware_token_command(std::string_view token) {
  // all_of is true for an empty token, so it is the length test that rejects one. Bytes beyond
  // ASCII fall outside the range whether char is signed or not.
  const bool printable = std::ranges::all_of(token, [](char c) { return c >= '!' && c <= '~'; });
  if (token.size() < 8 || token.size() > 128 || !printable) {
    return fail("Invalid hardware token: must be 8–128 printable ASCII characters (no spaces).");
  }
  return with_object("SET_HARDWARE_TOKEN", Json{{"token", std::string(token)}});
}

Result<LanKeyCommand> lan_key_command(std::optional<std::string_view> key_b64,
                                      NormalizeLanKey normalize) {
  // Called without a null check, so the caller must pass a real function.
  auto key = normalize(key_b64);
  if (!key) return fail(key.error());
  // The text is built before the key is moved into the result; afterwards `*key` could no longer
  // be relied on.
  std::string text = with_object("SET_LAN_KEY", Json{{"key", *key}});
  return LanKeyCommand{std::move(*key), std::move(text)};
}

std::string ota_begin_url_command(std::string_view url, std::string_view variant,
                                  std::string_view sha256, std::uint64_t size) {
  return with_object("OTA_BEGIN_URL", Json{{"sha256", std::string(sha256)},
                                           {"size", size},
                                           {"url", std::string(url)},
                                           {"variant", std::string(variant)}});
}

}  // namespace zelvo::v1_transport
