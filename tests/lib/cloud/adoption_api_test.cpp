// The adoption API client against the mock account API (its "/v1" side).

#include "lib/cloud/adoption_api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "cloud_test_support.hpp"
#include "support/mock_account_api.hpp"

namespace zelvo::lib::cloud::adoption {
namespace {

using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::run_sync;
using zelvo::testing::test_certificates;

using test::config_for;
using test::text_of;


// Leaves out the optional fields and adds an unknown "extra" key, so one answer shows both what
// becomes of absent fields and that unknown keys are dropped.
constexpr const char* kMinimalRecord = R"({"model":"brava","serial_number":"ZV-1","device_id":"d1","extra":true})";
// Follows the record's own field order, neither sorted nor as received, with null for each absent
// optional field. Results are compared as text, so reordering the record's fields breaks the test.
constexpr const char* kMinimalWritten =
    R"({"device_id":"d1","serial_number":"ZV-1","model":"brava","hw_rev":null,"fw_ver":null,"status":null,)"
    R"("iot_provisioned":null,"thing_name":null,"adopted_at":null,"last_seen":null,"label":null})";
// Both "private_key_pem" and "certificate_id" are in the answer but not in the expected result:
// the public form of the credentials leaves them out.
constexpr const char* kCredentials =
    R"({"port":8883,"endpoint":"e.iot","ca_cert_pem":"CA","private_key_pem":"PRIVATE","certificate_pem":"CERT",)"
    R"("certificate_id":"skipped","thing_name":"th"})";

class AdoptionApi : public ::testing::Test {
 protected:
  MockAccountApi api;
  // Declared after api because members are initialized in declaration order and config_for reads
  // the origin from the running mock.
  ApiConfig config = config_for(api);
};

TEST_F(AdoptionApi, EachCommandSendsItsRequestAndAnswersItsRecord) {
  using Call = std::function<asio::awaitable<Result<Record>>(ApiConfig)>;
  struct Case {
    const char* command;
    Call call;
    const char* method;
    std::string target;
    // When empty, the header must be missing altogether. That is the claim info case, whose
    // command takes no token.
    std::optional<std::string> authorization;
    std::string body;
    std::string answer;
    std::string result;
  };
  // Identifiers are escaped so that they stay one path segment: in "AB/C?D" the slash becomes %2F
  // and the question mark %3F, which would otherwise begin a query. An empty label is still sent
  // as "", and the members of a request body come out in sorted order.
  const Case cases[] = {
      {"register, empty label", [](ApiConfig c) { return adoption_register_device("ZV-1", "p/1", "brava", "", "tok", c); },
       "POST", "/v1/devices", "Bearer tok",
       R"({"label":"","model":"brava","provisioning_id":"p/1","serial_number":"ZV-1"})", kMinimalRecord, kMinimalWritten},
      {"redeem, code with / and ?", [](ApiConfig c) { return adoption_redeem_claim("AB/C?D", "Porch", "tok", c); },
       "POST", "/v1/claims/AB%2FC%3FD/redeem", "Bearer tok", R"({"label":"Porch"})",
       R"({"device_id":"d1","serial_number":"S","model":"m","iot_provisioned":true,"label":"Porch","adopted_at":"2024"})",
       R"({"device_id":"d1","serial_number":"S","model":"m","hw_rev":null,"fw_ver":null,"status":null,)"
       R"("iot_provisioned":true,"thing_name":null,"adopted_at":"2024","last_seen":null,"label":"Porch"})"},
      {"claim info", [](ApiConfig c) { return adoption_get_claim_info("AB/C", c); }, "GET", "/v1/claims/AB%2FC",
       std::nullopt, "", R"({"expires_at":"2030-01-01","claimed":false,"model":"lumo","x":1})",
       R"({"model":"lumo","claimed":false,"expires_at":"2030-01-01"})"},
      {"iot credentials, id encoded", [](ApiConfig c) { return adoption_get_iot_credentials_public("d/1 x", "tok", c); },
       "POST", "/v1/devices/d%2F1%20x/iot-credentials", "Bearer tok", "", kCredentials,
       R"({"thing_name":"th","certificate_pem":"CERT","ca_cert_pem":"CA","endpoint":"e.iot","port":8883})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The mock lives through the whole loop, so the previous row's request has to go before this
    // row's is looked up.
    api.clear_requests();
    api.on(c.method, c.target, MockAnswer::json(c.answer));
    EXPECT_EQ(text_of(run_sync(c.call(config))), c.result);
    const auto seen = api.only_request();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header("Authorization"), c.authorization);
    EXPECT_EQ(seen.body, c.body);
    // The header depends on the body, not on the method: the credentials request is a POST without
    // a body and must not name a content type.
    EXPECT_EQ(seen.header("Content-Type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
}

// The error text is the status code, its reason phrase, a colon and a space, then the body as
// received, its surrounding whitespace included.
TEST_F(AdoptionApi, RefusalsQuoteTheBody) {
  const auto claim = [&] { return text_of(run_sync(adoption_get_claim_info("K", config))); };
  struct Case {
    MockAnswer answer;
    std::string expected;
  };
  // A body that breaks off is not quoted in part: the expected text stops after the colon and the
  // space, just as for an empty body.
  MockAnswer cut = MockAnswer::json("already claimed", 409);
  cut.cut_after = 2;
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, written EF BF BD. Status 599 has
  // no standard reason phrase, hence the placeholder. Status 299 lies in the 2xx range, so it
  // counts as success and its body is decoded as a record.
  const Case cases[] = {
      {MockAnswer::json("already claimed", 409), "error: V1 API error 409 Conflict: already claimed"},
      {MockAnswer::json("no such device", 404), "error: V1 API error 404 Not Found: no such device"},
      {MockAnswer::empty(500), "error: V1 API error 500 Internal Server Error: "},
      {cut, "error: V1 API error 409 Conflict: "},
      {MockAnswer::json(std::string("bad \xFF byte"), 400), "error: V1 API error 400 Bad Request: bad \xEF\xBF\xBD byte"},
      {MockAnswer::json("  padded \n", 401), "error: V1 API error 401 Unauthorized:   padded \n"},
      {MockAnswer::json("x", 599), "error: V1 API error 599 <unknown status code>: x"},
      {MockAnswer::json(R"({"model":"m","claimed":false,"expires_at":"e"})", 299),
       R"({"model":"m","claimed":false,"expires_at":"e"})"},
  };
  for (const auto& c : cases) {
    api.on("GET", "/v1/claims/K", c.answer);
    EXPECT_EQ(claim(), c.expected);
  }
}

TEST_F(AdoptionApi, AnswersThatDoNotFitTheRecordAreUndecodable) {
  // One text covers a wrong type, a missing member and a number out of range, so the caller does
  // not learn which of them it was.
  const std::string decode_error = "error: error decoding response body";
  // The string "true" is not converted to a boolean.
  api.on("GET", "/v1/claims/K", MockAnswer::json(R"({"model":"m","claimed":"true","expires_at":"e"})"));
  EXPECT_EQ(text_of(run_sync(adoption_get_claim_info("K", config))), decode_error);
  api.on("GET", "/v1/claims/K", MockAnswer::json(R"({"model":"m","claimed":true})"));
  EXPECT_EQ(text_of(run_sync(adoption_get_claim_info("K", config))), decode_error);

  // Here "model" is missing, which is required; kMinimalRecord shows which members may be absent.
  api.on("POST", "/v1/devices", MockAnswer::json(R"({"device_id":"d1","serial_number":"S"})"));
  EXPECT_EQ(text_of(run_sync(adoption_register_device("S", "p", "m", "l", "tok", config))), decode_error);

  // The private key is required although it is dropped afterwards.
  const auto credentials = [&](const std::string& body) {
    api.on("POST", "/v1/devices/d1/iot-credentials", MockAnswer::json(body));
    return text_of(run_sync(adoption_get_iot_credentials_public("d1", "tok", config)));
  };
  EXPECT_EQ(credentials(R"({"thing_name":"t","certificate_pem":"c","ca_cert_pem":"a","endpoint":"e","port":1})"),
            decode_error);
  // This answer is complete, so the port alone makes it fail: 70000 is above 65535, the largest
  // TCP port.
  EXPECT_EQ(credentials(R"({"thing_name":"t","certificate_pem":"c","private_key_pem":"k","ca_cert_pem":"a",)"
                        R"("endpoint":"e","port":70000})"),
            decode_error);
}

TEST_F(AdoptionApi, PostEventCarriesOnlyTheMembersGiven) {
  // The answer is not valid JSON, yet the calls below succeed: with a 2xx status the body is not
  // decoded.
  api.on("POST", "/v1/telemetry/event", MockAnswer::json("not read"));
  // A fixed time makes the expected text exact: 1700000000123 ms after the epoch is written as
  // "1700000000123ms".
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  ASSERT_TRUE(run_sync(post_event("tok", "adopted", std::nullopt, std::nullopt, std::nullopt, config, at)));
  EXPECT_EQ(api.requests().back().body, R"({"event":"adopted","occurred_at":"1700000000123ms"})");
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer tok");

  // Keys are sorted at both levels, so details given as b, a are sent as a, b.
  ASSERT_TRUE(run_sync(post_event("tok", "e", "d1", "2.0", Json{{"b", 1}, {"a", 2}}, config, at)));
  EXPECT_EQ(api.requests().back().body,
            R"({"details":{"a":2,"b":1},"device_id":"d1","event":"e","fw_ver":"2.0","occurred_at":"1700000000123ms"})");

  // Five milliseconds before the epoch is sent as "0ms": negative times are raised to zero rather
  // than written with a minus sign.
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  ASSERT_TRUE(run_sync(post_event("tok", "e", std::nullopt, std::nullopt, std::nullopt, config, before_1970)));
  EXPECT_EQ(api.requests().back().body, R"({"event":"e","occurred_at":"0ms"})");

  // The command: null, the time from the clock, a device id only when given.
  EXPECT_EQ(text_of(run_sync(adoption_post_event("e", "d 1", "tok", config))), "null");
  // The command reads the clock itself, so the test can check the form alone. Milliseconds since
  // the epoch have 13 digits from 2001 until 2286.
  EXPECT_TRUE(std::regex_match(api.requests().back().body,
                               std::regex(R"(\{"device_id":"d 1","event":"e","occurred_at":"[0-9]{13}ms"\})")))
      << api.requests().back().body;

  api.on("POST", "/v1/telemetry/event", MockAnswer::json("slow down", 429));
  EXPECT_EQ(text_of(run_sync(adoption_post_event("e", std::nullopt, "tok", config))),
            "error: V1 API error 429 Too Many Requests: slow down");
}

TEST_F(AdoptionApi, TransportFailuresUseTheClientsTexts) {
  // Changed on a copy, since the redeem call below still needs the origin of the mock.
  ApiConfig closed = config;
  closed.origin = "https://127.0.0.1:9";
  // The text quotes the full URL in its encoded form, with the space in "a b" as %20.
  EXPECT_EQ(text_of(run_sync(adoption_get_claim_info("a b", closed))),
            "error: error sending request for url (https://127.0.0.1:9/v1/claims/a%20b)");
  // A line feed is not allowed in a header value, so building the request fails, and this text
  // names no URL.
  EXPECT_EQ(text_of(run_sync(adoption_redeem_claim("K", "l", "bad\ntoken", config))), "error: builder error");
  // The first call went to another port and the second failed before sending, so the mock must
  // have seen neither.
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace zelvo::lib::cloud::adoption
