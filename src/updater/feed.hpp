#pragma once

// The update feed: the endpoint a check asks, and the release description it
// answers (204: nothing to install).

#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/http/types.hpp"

namespace zelvo::updater {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // base64 of the signature's two-line text
};

// The endpoint template with {{target}}, {{arch}} and {{current_version}} filled in.
std::string endpoint_url(std::string_view endpoint_template, std::string_view target, std::string_view arch,
                         std::string_view current_version);

// The release of the feed's answer for the platform key ("linux-x86_64"):
// nothing for 204; the package of platforms[<key>], else url and signature at
// the top level. Any other answer fails with a text naming what is wrong.
Result<std::optional<Release>> read_feed_answer(const platform::http::Response& answer, std::string_view platform_key);

}  // namespace zelvo::updater
