#include "lib/cloud/api_origin.hpp"

#include <cstdlib>

namespace zelvo::lib::cloud {

std::string api_origin() {
  const char* value = std::getenv("ZELVO_API_ORIGIN");
  std::string origin = value != nullptr && *value != '\0' ? value : std::string(kDefaultApiOrigin);
  // Paths are appended with their own leading slash.
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace zelvo::lib::cloud
