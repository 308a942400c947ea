#include "lan_client/internal.hpp"

namespace zelvo::lan_client::internal {

Result<Json> parse_json(ByteView text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zelvo::lan_client::internal
