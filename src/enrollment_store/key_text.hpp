#pragma once

// The text form of a key, in the credential store and in the older file.

#include <string>
#include <string_view>

#include "enrollment_store/enrollment_store.hpp"

namespace zelvo::enrollment_store::detail {

// 64 lowercase hex characters.
std::string key_text(const EnrollmentKey& key);

// Surrounding white space and upper-case letters are accepted. "stored enrollment
// key for {serial} is not valid hex", "stored enrollment key for {serial} is {n}
// bytes, expected 32".
Result<EnrollmentKey> parse_key_text(std::string_view serial, std::string_view text);

// Overwrites a text that held a key before it is freed.
void wipe(std::string& text);

}  // namespace zelvo::enrollment_store::detail
