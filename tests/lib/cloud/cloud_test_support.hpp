#pragma once

// What the cloud client tests share: a configuration that reaches the mock
// account API over HTTPS with the test CA, and answers written as text.

#include <string>

#include "lib/cloud/account_api.hpp"
#include "platform/json/json.hpp"
#include "support/mock_account_api.hpp"

namespace zelvo::lib::cloud::test {

inline ApiConfig config_for(const zelvo::testing::MockAccountApi& api) {
  ApiConfig config;
  config.origin = api.origin();
  config.http.ca_file = zelvo::testing::test_certificates().ca_file;
  config.http.https_only = true;
  config.http.use_proxy = false;
  return config;
}

// The record as the page would get it, or "error: " and the text.
inline std::string text_of(const Result<Record>& answer) {
  return answer ? platform::json::dump_record(*answer) : "error: " + answer.error();
}

}  // namespace zelvo::lib::cloud::test
