// Alerts, alert settings and diagnostic reports.

#include <algorithm>
#include <utility>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/records.hpp"

namespace zelvo::lib::cloud {

using platform::http::Method;

namespace {

// Sent by both list commands when the caller gives no limit.
constexpr std::uint32_t kDefaultListLimit = 20;
constexpr std::uint32_t kMaxDiagnosticsLimit = 100;

// Only the id is encoded. rest is appended untouched because it carries slashes and the query, so
// callers encode whatever value they place in it. An id "a/b" with "/alert-config" gives
// "/devices/a%2Fb/alert-config".
std::string device_path(const std::string& device_id, std::string_view rest) {
  return "/devices/" + segment(device_id) + std::string(rest);
}

}  // namespace

Answer cloud_list_alerts(std::string device_id, std::string access_token, std::optional<std::uint32_t> limit,
                         ApiConfig config) {
  // Any limit given is sent as it is; the account API decides what it allows.
  const std::uint32_t sent = limit.value_or(kDefaultListLimit);
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/alerts?limit=" + std::to_string(sent))};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  // The front end gets the alerts member alone, not the record around it. A failed fetch or a body
  // that does not decode returns its error before this lambda runs.
  co_return answer_with<AlertsListResponse>(body, [](const AlertsListResponse& r) { return write_record(r.alerts); });
}

Answer cloud_get_alert(std::string device_id, std::string alert_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/alerts/" + segment(alert_id))};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<AlertEntry>(body);
}

Answer cloud_get_alert_config(std::string device_id, std::string access_token, ApiConfig config) {
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/alert-config")};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<AlertConfig>(body);
}

Answer cloud_update_alert_config(std::string device_id, std::string access_token, std::optional<bool> alert_enabled,
                                 std::optional<std::string> alert_email, std::optional<Json> thresholds,
                                 ApiConfig config) {
  // Only the settings given go into the change; an empty address removes the
  // one set, and null thresholds count as not given.
  Json change = Json::object();
  // Tests whether a value was given, not the value itself: false is sent as false, while an absent
  // setting leaves its key out of the change.
  if (alert_enabled) change["alert_enabled"] = *alert_enabled;
  if (alert_email) change["alert_email"] = alert_email->empty() ? Json(nullptr) : Json(*alert_email);
  if (thresholds && !thresholds->is_null()) change["thresholds"] = std::move(*thresholds);

  // The request goes out even when nothing was given, with an empty object as its body. This is
  // the one command here that asks for the body on refusal, so the error text carries the API's
  // reply after the status.
  ApiRequest request{.method = Method::put,
                     .path = device_path(device_id, "/alert-config"),
                     .json_body = platform::json::dump_sorted(change),
                     .on_refusal = OnRefusal::with_body};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<AlertConfig>(body);
}

Answer cloud_list_diagnostics(std::string device_id, std::optional<std::uint32_t> limit, std::string access_token,
                              ApiConfig config) {
  // The cap applies only to a limit that was given: 250 is sent as 100, 50 stays 50, 0 stays 0,
  // and no limit gives 20.
  const std::uint32_t sent = limit ? std::min(*limit, kMaxDiagnosticsLimit) : kDefaultListLimit;
  ApiRequest request{.method = Method::get,
                     .path = device_path(device_id, "/diagnostics?limit=" + std::to_string(sent))};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DiagnosticsListResponse>(body, [](const DiagnosticsListResponse& r) { return write_record(r.diagnostics); });
}

Answer cloud_get_diagnostic(std::string device_id, std::string diagnostic_id, std::string access_token,
                            ApiConfig config) {
  // The diagnostic id is encoded here because device_path leaves its second argument as it is.
  ApiRequest request{.method = Method::get, .path = device_path(device_id, "/diagnostics/" + segment(diagnostic_id))};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DiagnosticEntry>(body);
}

Answer cloud_submit_diagnostic(std::string device_id, std::string payload_json, std::string access_token,
                               ApiConfig config) {
  // The text is parsed before any request is made, so malformed input ends the command without
  // reaching the network. The prefix sets this error apart from the "HTTP ..." texts of a refusal.
  auto payload = parse_argument_json(payload_json);
  if (!payload) co_return fail("Invalid diagnostic JSON: " + payload.error());
  // The body is written anew from the parsed value, so the spacing and key order of the caller's
  // text are not kept.
  ApiRequest request{.method = Method::post,
                     .path = device_path(device_id, "/diagnostics"),
                     .json_body = platform::json::dump_sorted(*payload)};
  auto body = co_await fetch_body(std::move(config), std::move(access_token), std::move(request));
  co_return answer_with<DiagnosticEntry>(body);
}

}  // namespace zelvo::lib::cloud
