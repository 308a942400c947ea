/*
 * Runs the cloud commands against a mock HTTPS account API and checks both ends: the request the
 * mock recorded, and the JSON or error text the front end would get. A table of endpoints drives
 * two of the tests, one for successful answers and one for refusals, so a new row is covered by
 * both. The other tests take up what the table cannot show, such as identifier encoding, bodies
 * that do not decode, nesting depth, argument checks, limits, simultaneous calls and transport
 * failures. A test that expects a particular answer registers it with the mock first, runs the
 * command to its end, and then reads the recorded requests, which pile up until cleared. The last
 * test uses no mock and works on environment variables instead.
 */
#include "lib/cloud/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/cloud/api_origin.hpp"
#include "cloud_test_support.hpp"
#include "support/mock_account_api.hpp"

namespace zelvo::lib::cloud {
namespace {

using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::RecordedRequest;
using zelvo::testing::run_sync;
using zelvo::testing::test_certificates;

using test::config_for;

using Call = std::function<Answer(ApiConfig)>;

// The command's answer as the front end receives it, or its error text.
std::string answer_text(const Call& call, const ApiConfig& config) {
  // run_sync waits for the awaitable to finish, so the mock's recorded requests can be read as
  // soon as this returns. Commands without a result, such as the deletions, come out as "null".
  auto result = run_sync(call(config));
  return result ? platform::json::dump_record(*result) : "error: " + result.error();
}

// Written in the field order of the list and registration results, so the same string serves as
// the mock's answer and as the expected text.
constexpr const char* kDevice =
    R"({"device_id":"d1","label":"Porch","model":"brava","serial_number":"ZV-1","firmware":"2.0",)"
    R"("controller_name":"porch","registered_at":100,"updated_at":200})";
// The "heap" members are deliberately unsorted. Results give them as free, min, because free-form
// JSON values are written with sorted keys while the record around them keeps its own field order.
constexpr const char* kDiagnostic = R"({"diagnostic_id":"g1","device_id":"d1","account_id":"a1","submitted_at":5,"heap":{"min":1,"free":2}})";
// Has no "sns_subscription_arn"; the expected results list it as null at the end.
constexpr const char* kAlertConfig =
    R"({"alert_enabled":false,"alert_email":null,"effective_email":"o@x","thresholds":{"output_amperage_max":3}})";

// One row of the table: a command call, the request it must produce, and what it must make of the
// answer. The call already holds the arguments and takes just the configuration, so commands with
// different signatures fit one type.
struct Endpoint {
  const char* command;
  Call call;
  const char* method;
  std::string target;                  // as sent: path and query, encoded
  std::optional<std::string> body;     // JSON body sent, none when absent
  std::string answer;                  // the mock's 200 body
  std::string result;                  // what the front end receives
  // Set for the commands whose refusal text ends with the server's body. The refusal test chooses
  // its expected text by this flag, so a new row must set it to match its command.
  bool refusal_carries_body = false;
};

// Builds the table anew on each call. The calls capture by copy because they outlive this
// function; a reference to the local token would dangle once the vector is returned.
std::vector<Endpoint> endpoints() {
  const std::string t = "tok";
  // Answers differ on purpose from the expected results: members are shuffled, unknown ones added
  // and optional ones left out. A result thus shows which members the record keeps, their order,
  // and whether an absent one is written as null, as in a device, or omitted, as in an alert.
  // Arguments given as JSON text are parsed and sent as values: the controller text { "b": 2, "a":
  // … } goes out as an object with a before b, not as a quoted string. Limits and names show their
  // encoding too: a diagnostics limit of 500 is sent as 100, and "mp3s/" as mp3s%2F.
  return {
      {"cloud_list_devices", [=](ApiConfig c) { return cloud_list_devices(t, c); }, "GET", "/api/devices", {},
       std::string(R"({"devices":[)") + kDevice + R"(],"next":"ignored"})", std::string("[") + kDevice + "]"},
      {"cloud_get_device", [=](ApiConfig c) { return cloud_get_device("a/b c", t, c); }, "GET", "/api/devices/a%2Fb%20c", {},
       R"({"device_id":"d1","label":"l","serial_number":"S","model":"m","firmware":"f","controller_name":"c","registered_at":1,"memory":{"psram":"8MB"}})",
       R"({"device_id":"d1","label":"l","serial_number":"S","model":"m","firmware":"f","controller_id":null,"controller_name":"c",)"
       R"("memory":{"flash":null,"psram":"8MB"},"peripherals":null,"release_date":null,"company":null,"registered_at":1,"updated_at":null})"},
      {"cloud_register_device",
       [=](ApiConfig c) { return cloud_register_device("Porch", " { \"b\": 2, \"a\": {\"d\": 1, \"c\": 0} } ", "[1, 2]", t, c); },
       "POST", "/api/devices", R"({"controller":{"a":{"c":0,"d":1},"b":2},"label":"Porch","system":[1,2]})", kDevice, kDevice},
      {"cloud_delete_device", [=](ApiConfig c) { return cloud_delete_device("d1", t, c); }, "DELETE", "/api/devices/d1", {},
       "not json at all", "null"},
      {"cloud_devices_claim_code", [=](ApiConfig c) { return cloud_devices_claim_code(t, c); }, "POST", "/api/devices/tokens",
       {}, R"({"claim_code":"K7","expires_in_days":7})", R"({"claim_code":"K7","expires_at":null,"expires_in_days":7})"},
      {"cloud_get_device_lan_key", [=](ApiConfig c) { return cloud_get_device_lan_key("d\xC3\xA9", t, c); }, "GET",
       "/api/devices/d%C3%A9/lan-key", {}, R"({"lan_key":"not even base64"})", R"({"lan_key":"not even base64"})"},
      {"cloud_get_device_shadow", [=](ApiConfig c) { return cloud_get_device_shadow("d1", t, c); }, "GET",
       "/api/devices/d1/config", {}, R"({"reported":{"b":1,"a":2}})", R"({"reported":{"a":2,"b":1},"desired":null})"},
      {"cloud_update_device_shadow",
       [=](ApiConfig c) { return cloud_update_device_shadow("d1", t, Json::parse(R"({"volume":5,"bass":1})"), c); }, "PUT",
       "/api/devices/d1/config", R"({"desired":{"bass":1,"volume":5}})", R"({"desired":{"volume":5}})",
       R"({"reported":null,"desired":{"volume":5}})"},
      {"cloud_device_command_send",
       [=](ApiConfig c) { return cloud_device_command_send("d1", "set_output", Json::parse(R"({"state":"on","output":1})"), t, c); },
       "POST", "/api/devices/d1/commands", R"({"args":{"output":1,"state":"on"},"command":"set_output"})",
       R"({"status":"queued","command_id":"c1"})", R"({"command_id":"c1","status":"queued"})", true},
      {"cloud_device_command_list", [=](ApiConfig c) { return cloud_device_command_list("d1", t, c); }, "GET",
       "/api/devices/d1/commands", {}, R"({"commands":[{"z":0,"a":1}]})", R"({"commands":[{"a":1,"z":0}]})"},
      {"cloud_device_command_status", [=](ApiConfig c) { return cloud_device_command_status("d1", "c/1", t, c); }, "GET",
       "/api/devices/d1/commands/c%2F1", {}, R"({"status":"acked","ack_status":"ok","data":null})",
       R"({"ack_status":"ok","data":null,"status":"acked"})"},
      {"cloud_hardware_list_tokens", [=](ApiConfig c) { return cloud_hardware_list_tokens(t, c); }, "GET",
       "/api/hardware/tokens", {}, R"({"tokens":[{"created_at":3,"label":"shop","token_id":"t1","token":"leak?"}]})",
       R"([{"token_id":"t1","label":"shop","created_at":3}])"},
      {"cloud_hardware_create_token", [=](ApiConfig c) { return cloud_hardware_create_token("  shop  ", t, c); }, "POST",
       "/api/hardware/tokens", R"({"label":"  shop  "})", R"({"label":"shop","token":"hw-secret","token_id":"t2"})",
       R"({"token_id":"t2","token":"hw-secret","label":"shop"})"},
      {"cloud_hardware_revoke_token", [=](ApiConfig c) { return cloud_hardware_revoke_token("t 1", t, c); }, "DELETE",
       "/api/hardware/tokens/t%201", {}, "", "null"},
      {"cloud_provision_iot_credentials", [=](ApiConfig c) { return cloud_provision_iot_credentials("d1", t, c); }, "POST",
       "/api/devices/d1/iot-credentials", {},
       R"({"port":8883,"endpoint":"e","ca_cert_pem":"CA","private_key_pem":"KEY","certificate_pem":"CERT","certificate_id":"ci","thing_name":"th"})",
       R"({"thing_name":"th","certificate_id":"ci","certificate_pem":"CERT","private_key_pem":"KEY","ca_cert_pem":"CA","endpoint":"e","port":8883})"},
      {"cloud_iot_status", [=](ApiConfig c) { return cloud_iot_status("d1", t, c); }, "GET", "/api/devices/d1/iot-status", {},
       R"({"provisioned":true,"connected":false})", R"({"connected":false,"provisioned":true})"},
      {"cloud_iot_deprovision", [=](ApiConfig c) { return cloud_iot_deprovision("d1", t, c); }, "DELETE",
       "/api/devices/d1/iot", {}, "", "null"},
      {"cloud_iot_live_control_grant", [=](ApiConfig c) { return cloud_iot_live_control_grant("", t, c); }, "POST",
       "/api/iot/live-control", R"({"identity_id":""})", R"({"granted":true})", R"({"granted":true})", true},
      {"cloud_list_alerts", [=](ApiConfig c) { return cloud_list_alerts("d/1", t, std::nullopt, c); }, "GET",
       "/api/devices/d%2F1/alerts?limit=20", {},
       R"({"count":1,"alerts":[{"value":2,"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5,"message":"m"}]})",
       R"([{"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5,"message":"m","value":2}])"},
      {"cloud_get_alert", [=](ApiConfig c) { return cloud_get_alert("d1", "a 1", t, c); }, "GET", "/api/devices/d1/alerts/a%201",
       {}, R"({"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5})",
       R"({"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5})"},
      {"cloud_get_alert_config", [=](ApiConfig c) { return cloud_get_alert_config("d1", t, c); }, "GET",
       "/api/devices/d1/alert-config", {}, kAlertConfig,
       R"({"alert_enabled":false,"alert_email":null,"effective_email":"o@x","thresholds":{"output_amperage_max":3},"sns_subscription_arn":null})"},
      {"cloud_update_alert_config",
       [=](ApiConfig c) { return cloud_update_alert_config("d1", t, false, std::nullopt, std::nullopt, c); }, "PUT",
       "/api/devices/d1/alert-config", R"({"alert_enabled":false})", kAlertConfig,
       R"({"alert_enabled":false,"alert_email":null,"effective_email":"o@x","thresholds":{"output_amperage_max":3},"sns_subscription_arn":null})",
       true},
      {"cloud_list_diagnostics", [=](ApiConfig c) { return cloud_list_diagnostics("d1", 500, t, c); }, "GET",
       "/api/devices/d1/diagnostics?limit=100", {}, std::string(R"({"diagnostics":[)") + kDiagnostic + R"(],"count":1})",
       R"([{"diagnostic_id":"g1","device_id":"d1","account_id":"a1","submitted_at":5,"heap":{"free":2,"min":1}}])"},
      {"cloud_get_diagnostic", [=](ApiConfig c) { return cloud_get_diagnostic("d1", "x/y", t, c); }, "GET",
       "/api/devices/d1/diagnostics/x%2Fy", {}, kDiagnostic,
       R"({"diagnostic_id":"g1","device_id":"d1","account_id":"a1","submitted_at":5,"heap":{"free":2,"min":1}})"},
      {"cloud_submit_diagnostic",
       [=](ApiConfig c) { return cloud_submit_diagnostic("d1", "\n{\"z\":1,\"a\":{\"d\":1,\"c\":2},\"z\":3}\n", t, c); },
       "POST", "/api/devices/d1/diagnostics", R"({"a":{"c":2,"d":1},"z":3})", kDiagnostic,
       R"({"diagnostic_id":"g1","device_id":"d1","account_id":"a1","submitted_at":5,"heap":{"free":2,"min":1}})"},
      {"cloud_list_files", [=](ApiConfig c) { return cloud_list_files("mp3s/", t, c); }, "GET",
       "/api/storage/files?prefix=mp3s%2F", {}, R"({"files":[{"key":"mp3s/a.mp3","size":12,"last_modified":99}]})",
       R"([{"key":"mp3s/a.mp3","size":12,"last_modified":99}])"},
      {"cloud_get_library_download_url", [=](ApiConfig c) { return cloud_get_library_download_url("i/1", t, c); }, "GET",
       "/api/library/i%2F1/download", {}, R"({"download_url":"https://dl/x?sig=1","expires_in":3600})",
       R"("https://dl/x?sig=1")"},
      {"cloud_list_library", [=](ApiConfig c) { return cloud_list_library(t, std::nullopt, c); }, "GET", "/api/library", {},
       R"({"items":[{"created_at":7,"published":"true","is_free":"false","item_type":"sfx","title":"Howl","item_id":"i1","x":1}]})",
       R"([{"item_id":"i1","title":"Howl","item_type":"sfx","is_free":"false","published":"true","created_at":7}])"},
      {"cloud_list_library (empty type)", [=](ApiConfig c) { return cloud_list_library(t, "", c); }, "GET",
       "/api/library?type=", {}, R"({"items":[]})", "[]"},
      {"cloud_list_library (type)", [=](ApiConfig c) { return cloud_list_library(t, "sound fx/2", c); }, "GET",
       "/api/library?type=sound%20fx%2F2", {}, R"({"items":[]})", "[]"},
      {"cloud_get_download_url", [=](ApiConfig c) { return cloud_get_download_url("mp3s/my song.mp3", t, c); }, "GET",
       "/api/storage/download-url?key=mp3s%2Fmy%20song.mp3", {}, R"({"download_url":"https://s3/x?sig=a%2Fb","ttl":60})",
       R"("https://s3/x?sig=a%2Fb")"},
      // The record's field order, not sorted keys; the type passes unchanged.
      {"cloud_get_upload_url", [=](ApiConfig c) { return cloud_get_upload_url("studio/x.mp3", "audio/wav", t, c); },
       "POST", "/api/storage/upload-url", R"({"path":"studio/x.mp3","content_type":"audio/wav"})",
       R"({"upload_url":"https://s3/up?sig=1"})", R"("https://s3/up?sig=1")"},
  };
}

// A new fixture is constructed for each test, so registered answers and recorded requests do not
// carry over from one test to the next.
class CloudCommands : public ::testing::Test {
 protected:
  MockAccountApi api;
  // Must stay below api: it is initialized from the origin of the mock, which has to exist by
  // then.
  ApiConfig config = config_for(api);
};

// Checks the whole round trip for each row. The trace adds the command's name to a failure, since
// the rows share the same assertions.
TEST_F(CloudCommands, EachEndpointSendsItsRequestAndAnswersItsResult) {
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.command);
    // Without this the count below would include the requests of earlier rows.
    api.clear_requests();
    api.on(e.method, e.target, MockAnswer::json(e.answer));
    EXPECT_EQ(answer_text(e.call, config), e.result);

    const auto requests = api.requests();
    // Stops the test instead of going on, because front() on an empty vector is undefined. It also
    // holds a command to a single request, without a retry or a preliminary call.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& seen = requests.front();
    EXPECT_EQ(seen.method, e.method);
    EXPECT_EQ(seen.target, e.target);
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    // The value alone would not reveal a header that was sent twice.
    EXPECT_EQ(seen.header_count("Authorization"), 1u);
    EXPECT_EQ(seen.header("Accept"), "*/*");
    // An absent body and an empty one look alike here; the two header checks that follow tell them
    // apart.
    EXPECT_EQ(seen.body, e.body.value_or(""));
    EXPECT_EQ(seen.header("Content-Type"), e.body ? std::optional<std::string>("application/json") : std::nullopt);
    // Only the claim-code request declares an empty body; the others without
    // a body set no body header at all.
    const bool zero_length = std::string_view(e.command) == "cloud_devices_claim_code";
    // The length counts the bytes of the expected body: {"alert_enabled":false} must be announced
    // as "23".
    EXPECT_EQ(seen.header("Content-Length"),
              e.body ? std::optional(std::to_string(e.body->size()))
                     : zero_length ? std::optional<std::string>("0") : std::nullopt);
  }
}

TEST_F(CloudCommands, EachIdentifierFillsExactlyOnePathSegment) {
  // A fallback answer spares registering one for each target. The status does not matter to this
  // test, which looks at where the request went.
  api.otherwise(MockAnswer::json("{}", 404));
  // Escaping works byte by byte, so the two UTF-8 bytes of é give %C3%A9, while letters, digits
  // and - . _ ~ pass unchanged. A percent sign is escaped as well: "%2F" becomes %252F, which the
  // server decodes to the text "%2F" and not to a slash. An empty identifier is not refused and
  // leaves the path ending in a slash.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "/api/devices/a%2Fb%20c"},
      {"\xC3\xA9", "/api/devices/%C3%A9"},
      {"AZaz09-._~", "/api/devices/AZaz09-._~"},
      {"%2F+?#&=", "/api/devices/%252F%2B%3F%23%26%3D"},
      {"", "/api/devices/"},
      // Dot segments stay arguments: they are not resolved into another path.
      {"..", "/api/devices/.."},
  };
  for (const auto& [id, target] : cases) {
    EXPECT_EQ(answer_text([id = id](ApiConfig c) { return cloud_get_device(id, "tok", c); }, config),
              "error: HTTP 404 Not Found");
    // Requests accumulate over the loop, so the latest one belongs to this case.
    EXPECT_EQ(api.requests().back().target, target);
  }
}

// Goes through the same table as the success test, now with status 500, which also covers the
// commands that ignore the body of a successful answer.
TEST_F(CloudCommands, RefusalsSayTheStatusAndOnlyThreeAddTheBody) {
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.command);
    // The body is not JSON, so a command that decoded it before looking at the status would report
    // a decoding error instead.
    api.on(e.method, e.target, MockAnswer::json("boom", 500));
    EXPECT_EQ(answer_text(e.call, config), e.refusal_carries_body ? "error: HTTP 500 Internal Server Error: boom"
                                                                  : "error: HTTP 500 Internal Server Error");
  }
}

TEST_F(CloudCommands, RefusalBodyThatCannotBeReadLeavesTheTextEndingInColonSpace) {
  // A null argument value is still sent as "args":null, as the request body checked below shows;
  // the member is not dropped.
  const auto send = [](ApiConfig c) { return cloud_device_command_send("d1", "x", Json(nullptr), "tok", c); };
  MockAnswer cut = MockAnswer::json("not provisioned at all", 409);
  cut.cut_after = 4;
  // The refusal must still be reported with its status although its body breaks off. The part that
  // did arrive is not quoted.
  api.on("POST", "/api/devices/d1/commands", cut);
  EXPECT_EQ(answer_text(send, config), "error: HTTP 409 Conflict: ");

  // The same status with a complete body, to show that the missing text above came from the cut.
  api.on("POST", "/api/devices/d1/commands", MockAnswer::json("not provisioned", 409));
  EXPECT_EQ(answer_text(send, config), "error: HTTP 409 Conflict: not provisioned");
  EXPECT_EQ(api.requests().back().body, R"({"args":null,"command":"x"})");

  // An empty body gives the same ending as an unreadable one, so the two cannot be told apart from
  // the text.
  api.on("POST", "/api/iot/live-control", MockAnswer::empty(403));
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_iot_live_control_grant("id", "tok", c); }, config),
            "error: HTTP 403 Forbidden: ");

  // The listing is not among the commands that add the body, so the server's explanation is left
  // out. An empty token does not stop the request: it is sent, and the server is the one to refuse
  // it.
  api.on("GET", "/api/devices", MockAnswer::json(R"({"error":"bad token"})", 401));
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_list_devices("", c); }, config), "error: HTTP 401 Unauthorized");
  // Sent as "Bearer " exactly; the server drops the trailing space as optional whitespace.
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer");
}

// Once the status is 2xx, a body that is cut off, malformed or short of a required member gives
// one and the same text.
TEST_F(CloudCommands, BodiesThatDoNotFitFailAsUndecodable) {
  const std::string decode_error = "error: error decoding response body";
  // Status 204 counts as success, but an empty body cannot fill a device record.
  api.on("GET", "/api/devices/d1", MockAnswer::empty(204));
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_get_device("d1", "tok", c); }, config), decode_error);

  // The same answer is fine for the deletion, which decodes no body.
  api.on("DELETE", "/api/devices/d1", MockAnswer::empty(204));
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_delete_device("d1", "tok", c); }, config), "null");

  const Call list = [](ApiConfig c) { return cloud_list_devices("tok", c); };
  // In turn: an array where an object is expected, an object without "devices", a device that
  // lacks required members, and JSON that ends early. One bad element fails the whole list; it is
  // not skipped.
  for (const char* body : {R"([])", R"({"items":[]})", R"({"devices":[{"device_id":"d"}]})", "{"}) {
    api.on("GET", "/api/devices", MockAnswer::json(body));
    EXPECT_EQ(answer_text(list, config), decode_error) << body;
  }
  // An empty list is a valid answer and is passed on as one.
  api.on("GET", "/api/devices", MockAnswer::json(R"({"devices":[]})"));
  EXPECT_EQ(answer_text(list, config), "[]");

  const Call status = [](ApiConfig c) { return cloud_iot_status("d1", "tok", c); };
  // This command passes on whatever JSON value it gets, so just the syntax can fail: nothing at
  // all, an unfinished object, or further text after a complete value.
  for (const char* body : {"", "{", "[1] 2"}) {
    api.on("GET", "/api/devices/d1/iot-status", MockAnswer::json(body));
    EXPECT_EQ(answer_text(status, config), decode_error) << body;
  }
  // Whitespace around the value is accepted, and the value need not be an object.
  api.on("GET", "/api/devices/d1/iot-status", MockAnswer::json(" \"online\" "));
  EXPECT_EQ(answer_text(status, config), R"("online")");

  // With a success status, a body that breaks off counts as undecodable, not as a failure to send.
  MockAnswer cut = MockAnswer::json(R"({"lan_key":"AAAA"})");
  cut.cut_after = 6;
  api.on("GET", "/api/devices/d1/lan-key", cut);
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_get_device_lan_key("d1", "tok", c); }, config), decode_error);

  // The command returns the URL alone, yet its answer must also hold "expires_in". The upload and
  // storage download rows of the table get by without that member.
  api.on("GET", "/api/library/i/download", MockAnswer::json(R"({"download_url":"u"})"));
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_get_library_download_url("i", "tok", c); }, config),
            decode_error);
}

// Values are copied and written out recursively: a body nested past the limit
// is refused as it is read, whether it is taken whole or as a record's field.
TEST_F(CloudCommands, DeeplyNestedBodiesAreRefused) {
  const std::string decode_error = "error: error decoding response body";
  // Opens and closes the given number of arrays, so a depth of 2 gives [[]].
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const Call status = [](ApiConfig c) { return cloud_iot_status("d1", "tok", c); };
  const Call get = [](ApiConfig c) { return cloud_get_device("d1", "tok", c); };
  // Puts the text in as raw JSON, without quotes, so that its arrays add to the nesting of the
  // record.
  const auto device_with = [](const std::string& peripherals) {
    return R"({"device_id":"d1","label":"l","serial_number":"S","model":"m","firmware":"f","controller_name":"c",)"
           R"("registered_at":1,"peripherals":)" +
           peripherals + "}";
  };
  // 129 is the first depth past the limit of 128. 50,000 is far beyond it and must be turned away
  // just as cleanly, without running out of stack.
  for (const std::size_t depth : {std::size_t{129}, std::size_t{50'000}}) {
    api.on("GET", "/api/devices/d1/iot-status", MockAnswer::json(nested(depth)));
    EXPECT_EQ(answer_text(status, config), decode_error) << depth;
    // The record's own object is one level: its field may hold 127 more.
    api.on("GET", "/api/devices/d1", MockAnswer::json(device_with(nested(depth - 1))));
    EXPECT_EQ(answer_text(get, config), decode_error) << depth;
  }
  // Exactly at the limit the value is accepted and comes back unchanged.
  api.on("GET", "/api/devices/d1/iot-status", MockAnswer::json(nested(128)));
  EXPECT_EQ(answer_text(status, config), nested(128));
  // 127 arrays inside the record's object make 128 levels, the deepest a record may be.
  api.on("GET", "/api/devices/d1", MockAnswer::json(device_with(nested(127))));
  // Looks for the field alone, because the result also lists the record's absent members as null.
  EXPECT_NE(answer_text(get, config).find(R"("peripherals":)" + nested(127)), std::string::npos);
}

// Arguments that hold JSON text are parsed before the request is made, and the error names the
// argument at fault.
TEST_F(CloudCommands, JsonTextArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    Call call;
    std::string prefix;
  };
  // In the second case both texts are bad and the controller is the one reported, so it is checked
  // first; empty text does not count as an empty object. The third has text after a complete
  // value, which is refused as well.
  const Case cases[] = {
      {[](ApiConfig c) { return cloud_register_device("l", "{", "{}", "tok", c); }, "error: Invalid controller JSON: "},
      {[](ApiConfig c) { return cloud_register_device("l", "", "{", "tok", c); }, "error: Invalid controller JSON: "},
      {[](ApiConfig c) { return cloud_register_device("l", "{}", "{} x", "tok", c); }, "error: Invalid system JSON: "},
      {[](ApiConfig c) { return cloud_submit_diagnostic("d1", "{", "tok", c); }, "error: Invalid diagnostic JSON: "},
  };
  for (const auto& c : cases) {
    const auto text = answer_text(c.call, config);
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
  // Nested past the depth limit (deep enough to overflow the stack when the
  // value is later copied or written out): refused as it is read.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(answer_text([&](ApiConfig c) { return cloud_submit_diagnostic("d1", deep, "tok", c); }, config),
            "error: Invalid diagnostic JSON: " + platform::json::too_deep_text());
  // 129 levels are one more than allowed, so this pins the limit itself, where the text above is
  // far beyond it. The controller is valid, so the error has to come from the system text.
  EXPECT_EQ(answer_text([&](ApiConfig c) { return cloud_register_device("l", "{}", std::string(129, '[') + std::string(129, ']'), "tok", c); },
                        config),
            "error: Invalid system JSON: " + platform::json::too_deep_text());
  // Covers the six refused calls above: none of them reached the server.
  EXPECT_TRUE(api.requests().empty());

  // Any JSON value passes, an empty label too.
  api.on("POST", "/api/devices", MockAnswer::json(kDevice));
  // The controller text is a JSON string with its own quotes, so the body holds the string "text",
  // and the system text null becomes a JSON null rather than a missing member.
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_register_device("", "\"text\"", "null", "tok", c); }, config), kDevice);
  EXPECT_EQ(api.requests().back().body, R"({"controller":"text","label":"","system":null})");
  api.on("POST", "/api/devices/d1/diagnostics", MockAnswer::json(kDiagnostic));
  ASSERT_NE(answer_text([](ApiConfig c) { return cloud_submit_diagnostic("d1", "[3, {\"b\":1,\"a\":2}]", "tok", c); }, config)
                .find("g1"),
            std::string::npos);
  // Array elements keep their order; the members of the object inside are sorted.
  EXPECT_EQ(api.requests().back().body, R"([3,{"a":2,"b":1}])");
}

TEST_F(CloudCommands, ListLimits) {
  // One answer serves both listings: each reads its own member and ignores the other.
  api.otherwise(MockAnswer::json(R"({"alerts":[],"diagnostics":[],"count":0})"));
  struct Case {
    Call call;
    std::string query;
  };
  // A missing limit becomes 20 for both commands, while 0 is sent as given and does not mean the
  // default. Alerts pass larger values on unchanged, so 500 stays 500. Diagnostics are capped at
  // 100: both 500 and 4294967295, the largest 32-bit unsigned value, are sent as 100.
  const Case cases[] = {
      {[](ApiConfig c) { return cloud_list_alerts("d", "tok", std::nullopt, c); }, "limit=20"},
      {[](ApiConfig c) { return cloud_list_alerts("d", "tok", 500, c); }, "limit=500"},
      {[](ApiConfig c) { return cloud_list_alerts("d", "tok", 0, c); }, "limit=0"},
      {[](ApiConfig c) { return cloud_list_diagnostics("d", std::nullopt, "tok", c); }, "limit=20"},
      {[](ApiConfig c) { return cloud_list_diagnostics("d", 500, "tok", c); }, "limit=100"},
      {[](ApiConfig c) { return cloud_list_diagnostics("d", 0, "tok", c); }, "limit=0"},
      {[](ApiConfig c) { return cloud_list_diagnostics("d", 4294967295u, "tok", c); }, "limit=100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(c.call, config), "[]");
    EXPECT_EQ(api.requests().back().query, c.query);
  }
}

TEST_F(CloudCommands, AlertSettingsChangeHoldsOnlyTheSettingsGiven) {
  // The answer is the same for all the cases and does not reflect the change, so the test judges
  // by the request body.
  api.on("PUT", "/api/devices/d1/alert-config", MockAnswer::json(kAlertConfig));
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> email;
    std::optional<Json> thresholds;
    std::string body;
  };
  // A setting that is not given is left out, so {} is a valid change. An empty address is sent as
  // null, which differs from leaving it out. For the thresholds a JSON null counts as not given,
  // so the third case sends the address alone.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "{}"},
      {true, "", std::nullopt, R"({"alert_email":null,"alert_enabled":true})"},
      {std::nullopt, "me@example.org", Json(nullptr), R"({"alert_email":"me@example.org"})"},
      {false, std::nullopt, Json::parse(R"({"z":1,"a":[2]})"), R"({"alert_enabled":false,"thresholds":{"a":[2],"z":1}})"},
  };
  for (const auto& c : cases) {
    // Captures the row by reference, which holds because the call finishes within this pass of the
    // loop. The parameter hides the fixture's configuration of the same name.
    const Call update = [&](ApiConfig config) {
      return cloud_update_alert_config("d1", "tok", c.enabled, c.email, c.thresholds, config);
    };
    // Shows that the call succeeded, by a threshold name found in the mock's answer.
    EXPECT_NE(answer_text(update, config).find("output_amperage_max"), std::string::npos);
    EXPECT_EQ(api.requests().back().body, c.body);
  }
}

TEST_F(CloudCommands, CallsAtTheSameTimeEachHaveTheirOwnConnection) {
  api.otherwise(MockAnswer::json(R"({"devices":[]})"));
  api.answer_together(2);
  asio::io_context context;
  // Spawning just queues the coroutines: neither runs until context.run(), so both are under way
  // together on this one thread.
  auto first = asio::co_spawn(context, cloud_list_devices("tok", config), asio::use_future);
  auto second = asio::co_spawn(context, cloud_list_devices("tok", config), asio::use_future);
  // Returns once both coroutines are done, so the get() calls below do not wait.
  context.run();
  const auto a = first.get();
  const auto b = second.get();
  // Asserted before the requests are compared, as a failed call may have left fewer than two. The
  // error text is read just on failure, when there is one.
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both calls come from the same host, so different client ports mean different connections.
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(CloudCommands, TransportFailuresUseTheClientsTexts) {
  ApiConfig untrusted = config;
  // The mock's certificate does not chain to this CA, so the TLS handshake fails. The text names
  // the URL but not the cause.
  untrusted.http.ca_file = test_certificates().other_ca_file;
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_list_devices("tok", c); }, untrusted),
            "error: error sending request for url (" + api.origin() + "/api/devices)");

  // The copy keeps https_only, so a plain http origin is refused while the request is built and no
  // connection is tried. Unlike the bad token below, this failure does name the URL.
  ApiConfig plain = config;
  plain.origin = "http://127.0.0.1:9";
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_get_device("d 1", "tok", c); }, plain),
            "error: builder error for url (http://127.0.0.1:9/api/devices/d%201)");

  // The line feed makes the Authorization header invalid, so no request comes into being.
  EXPECT_EQ(answer_text([](ApiConfig c) { return cloud_list_devices("line\nbreak", c); }, config),
            "error: builder error");
  // Holds for the untrusted case too: its handshake fails before an HTTP request is sent.
  EXPECT_TRUE(api.requests().empty());
}

// Captures both output streams around calls that handle a token, a LAN key, a hardware token and a
// private key, and expects no output whatsoever. That is stricter than searching for the secrets
// and also catches them in an altered form.
TEST_F(CloudCommands, SecretsNeverReachTheLogs) {
  api.on("GET", "/api/devices/d1/lan-key", MockAnswer::json(R"({"lan_key":"LANKEY-SECRET"})"));
  api.on("POST", "/api/hardware/tokens", MockAnswer::json(R"({"token_id":"t","token":"HW-SECRET","label":"l"})"));
  api.on("POST", "/api/devices/d1/iot-credentials",
         MockAnswer::json(R"({"thing_name":"t","certificate_id":"i","certificate_pem":"c","private_key_pem":"PRIVATE-SECRET",)"
                          R"("ca_cert_pem":"a","endpoint":"e","port":1})"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string token = "ACCESS-SECRET";
  EXPECT_TRUE(run_sync(cloud_get_device_lan_key("d1", token, config)).has_value());
  EXPECT_TRUE(run_sync(cloud_hardware_create_token("l", token, config)).has_value());
  EXPECT_TRUE(run_sync(cloud_provision_iot_credentials("d1", token, config)).has_value());
  // No answer is registered for this path, so the token also goes through a refusal, where an
  // error might be logged.
  EXPECT_FALSE(run_sync(cloud_list_devices(token, config)).has_value());  // refused: 404
  // Both captures end before the comparisons, so that a failure message of those reaches the real
  // output. A failed expectation above would print into the captured text.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// Needs no server, since it checks how the configuration is put together. The environment belongs
// to the whole process, so the origin found at the start is put back at the end.
TEST(CloudApiOrigin, SettingWithCompiledDefault) {
  const char* before = std::getenv("ZELVO_API_ORIGIN");
  // Copied at once, because the pointer from getenv may become invalid when the environment is
  // changed below.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

  ::unsetenv("ZELVO_API_ORIGIN");
  EXPECT_EQ(api_origin(), "https://api.zelvo.example");
  ::setenv("ZELVO_API_ORIGIN", "https://staging.zelvo.example:8443/", 1);
  // The trailing slash is dropped, so that appending a path such as /api/devices does not give a
  // double slash. The port is kept.
  EXPECT_EQ(api_origin(), "https://staging.zelvo.example:8443");
  // With just the origin set, both CA settings stay empty and HTTPS is still required.
  const auto config = ApiConfig::from_settings();
  EXPECT_EQ(config.origin, "https://staging.zelvo.example:8443");
  EXPECT_TRUE(config.http.https_only);
  EXPECT_TRUE(config.http.ca_file.empty());
  EXPECT_TRUE(config.http.extra_ca_file.empty());
  // A test CA for loopback runs is trusted besides the system's store; the API stays HTTPS only.
  ::setenv("ZELVO_API_CA_FILE", "/tmp/e2e-ca.pem", 1);
  // Built anew because the settings are read during the call; the earlier configuration does not
  // pick up the change.
  const auto trusting = ApiConfig::from_settings();
  EXPECT_EQ(trusting.http.extra_ca_file, "/tmp/e2e-ca.pem");
  // The file goes into the extra setting and this one stays empty. config_for fills this one
  // instead, for the mock's own CA.
  EXPECT_TRUE(trusting.http.ca_file.empty());
  EXPECT_TRUE(trusting.http.https_only);
  ::unsetenv("ZELVO_API_CA_FILE");

  // Tells an unset variable from one set to empty text, and brings back whichever it was.
  if (saved) {
    ::setenv("ZELVO_API_ORIGIN", saved->c_str(), 1);
  } else {
    ::unsetenv("ZELVO_API_ORIGIN");
  }
}

}  // namespace
}  // namespace zelvo::lib::cloud
