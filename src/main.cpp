#include <cstdio>

#include "platform/dotenv/dotenv.hpp"
#include "platform/paths/paths.hpp"

// Until the window shell lands, the program loads its environment and reports
// the directories it would use.
int main() {
  zelvo::platform::dotenv::load();
  namespace paths = zelvo::platform::paths;
  auto data = paths::app_data_dir();
  auto resources = paths::resource_dir();
  std::printf("data directory: %s\n", data ? data->c_str() : data.error().c_str());
  std::printf("resource directory: %s\n", resources ? resources->c_str() : resources.error().c_str());
  return 0;
}
