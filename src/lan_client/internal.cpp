/*
 * Hands received bytes, viewed as text, to the platform's JSON parser.
 */
#include "lan_client/internal.hpp"

#include "platform/json/json.hpp"

namespace zelvo::lan_client::internal {

Result<Json> parse_json(ByteView text) { return platform::json::parse_outside(as_text(text)); }

}  // namespace zelvo::lan_client::internal
