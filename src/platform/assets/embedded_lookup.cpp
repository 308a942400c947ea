// Compiled into zelvo_web_assets, beside the generated table (see assets.hpp).
#include "platform/assets/assets.hpp"

namespace zelvo::platform::assets {

Result<ServedAsset> find_asset(std::string_view request_path) {
  return find_asset(embedded_assets(), request_path);
}

}  // namespace zelvo::platform::assets
