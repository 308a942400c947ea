/*
 * Builds an error text from the caller's words and OpenSSL's oldest queued reason; with an empty
 * queue the caller's words stand alone.
 */
#include "platform/crypto/openssl_error.hpp"

#include <openssl/err.h>

namespace zelvo::platform::crypto::detail {

std::string openssl_error(std::string_view what) {
  std::string message(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return message;
}

}  // namespace zelvo::platform::crypto::detail
