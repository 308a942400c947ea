#pragma once

#include <string>
#include <string_view>

namespace zelvo::platform::crypto::detail {

// "<what>: <OpenSSL's reason>" for the oldest queued error; empties the queue so
// the next failure reports its own cause.
std::string openssl_error(std::string_view what);

}  // namespace zelvo::platform::crypto::detail
