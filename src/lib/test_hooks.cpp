/*
 * Looks up test-only environment variables, and finds nothing for any name in a build made without
 * ZELVO_TEST_HOOKS.
 */
#include "lib/test_hooks.hpp"

#include <cstdlib>

namespace zelvo::lib {

bool test_hooks_built() {
#ifdef ZELVO_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::optional<std::string> test_hook(std::string_view name) {
  if (!test_hooks_built()) return std::nullopt;
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace zelvo::lib
