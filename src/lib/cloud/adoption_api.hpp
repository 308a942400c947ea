#pragma once

// The adoption API: the cloud's second REST interface, on the account API
// origin under "/v1". It keeps the record of each adopted device, redeems
// claim codes, issues IoT credentials and takes telemetry events.
//
// Stateless like the account API client: every call builds its own HTTP
// client, the caller passes the access token, nothing is logged. Unlike the
// account API, a refusal carries the answer's body: "V1 API error {status}: {body}".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/cloud/account_api.hpp"
#include "lib/cloud/record_codec.hpp"
#include "platform/common/result.hpp"
#include "platform/http/types.hpp"

namespace zelvo::lib::cloud::adoption {

// The adoption API's record of one device; its times are texts.
struct DeviceRecord {
  std::string device_id;
  std::string serial_number;
  std::string model;
  std::optional<std::string> hw_rev;
  std::optional<std::string> fw_ver;
  std::optional<std::string> status;
  std::optional<bool> iot_provisioned;
  std::optional<std::string> thing_name;
  std::optional<std::string> adopted_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> label;

  static constexpr auto fields() {
    using R = DeviceRecord;
    return std::tuple{field("device_id", &R::device_id),   field("serial_number", &R::serial_number),
                      field("model", &R::model),           field("hw_rev", &R::hw_rev),
                      field("fw_ver", &R::fw_ver),         field("status", &R::status),
                      field("iot_provisioned", &R::iot_provisioned), field("thing_name", &R::thing_name),
                      field("adopted_at", &R::adopted_at), field("last_seen", &R::last_seen),
                      field("label", &R::label)};
  }
};

// What a claim code stands for.
struct ClaimInfo {
  std::string model;
  bool claimed = false;
  std::string expires_at;

  static constexpr auto fields() {
    using R = ClaimInfo;
    return std::tuple{field("model", &R::model), field("claimed", &R::claimed), field("expires_at", &R::expires_at)};
  }
};

// A device's IoT credentials without the private key: what the front end may see.
struct IotCredentialsPublic {
  std::string thing_name;
  std::string certificate_pem;
  std::string ca_cert_pem;
  std::string endpoint;
  std::uint16_t port = 0;

  static constexpr auto fields() {
    using R = IotCredentialsPublic;
    return std::tuple{field("thing_name", &R::thing_name), field("certificate_pem", &R::certificate_pem),
                      field("ca_cert_pem", &R::ca_cert_pem), field("endpoint", &R::endpoint),
                      field("port", &R::port)};
  }
};

// A device's IoT credentials as the adoption API issues them (no
// certificate_id, unlike the account API's record). Read only, never written out.
struct IotCredentials {
  std::string thing_name;
  std::string certificate_pem;
  std::string private_key_pem;
  std::string ca_cert_pem;
  std::string endpoint;
  std::uint16_t port = 0;

  IotCredentialsPublic public_fields() const {
    return {.thing_name = thing_name, .certificate_pem = certificate_pem, .ca_cert_pem = ca_cert_pem,
            .endpoint = endpoint, .port = port};
  }

  static constexpr auto fields() {
    using R = IotCredentials;
    return std::tuple{field("thing_name", &R::thing_name),           field("certificate_pem", &R::certificate_pem),
                      field("private_key_pem", &R::private_key_pem), field("ca_cert_pem", &R::ca_cert_pem),
                      field("endpoint", &R::endpoint),               field("port", &R::port)};
  }
};

// Passes an answer of status 200 to 299; otherwise fails with "V1 API error
// {status}: {body}", the body as text with invalid UTF-8 replaced (empty when it
// was not read to its end), neither trimmed nor shortened.
Status check_response(const platform::http::Response& response);

// POST /devices with {label, model, provisioning_id, serial_number}.
asio::awaitable<Result<DeviceRecord>> register_device(std::string access_token, std::string serial_number,
                                                      std::string provisioning_id, std::string model,
                                                      std::string label, ApiConfig config);
// POST /claims/{claim_code}/redeem with {label}.
asio::awaitable<Result<DeviceRecord>> redeem_claim(std::string access_token, std::string claim_code,
                                                   std::string label, ApiConfig config);
// GET /claims/{claim_code}, without Authorization.
asio::awaitable<Result<ClaimInfo>> get_claim_info(std::string claim_code, ApiConfig config);
// POST /devices/{device_id}/iot-credentials, no body.
asio::awaitable<Result<IotCredentials>> get_iot_credentials(std::string access_token, std::string device_id,
                                                            ApiConfig config);
// POST /telemetry/event with event, occurred_at ("{ms since 1970}ms", "0ms"
// before it) and whichever of device_id, fw_ver and details are given.
asio::awaitable<Status> post_event(std::string access_token, std::string event, std::optional<std::string> device_id,
                                   std::optional<std::string> fw_ver, std::optional<Json> details, ApiConfig config,
                                   std::chrono::system_clock::time_point occurred = std::chrono::system_clock::now());

// The commands' answers as the front end receives them.

// DeviceRecord.
asio::awaitable<Result<Record>> adoption_register_device(std::string serial_number, std::string provisioning_id,
                                                         std::string model, std::string label,
                                                         std::string access_token,
                                                         ApiConfig config = ApiConfig::from_settings());
// DeviceRecord.
asio::awaitable<Result<Record>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                      std::string access_token,
                                                      ApiConfig config = ApiConfig::from_settings());
// ClaimInfo.
asio::awaitable<Result<Record>> adoption_get_claim_info(std::string claim_code,
                                                        ApiConfig config = ApiConfig::from_settings());
// IotCredentialsPublic; the private key read with it is dropped unwritten.
asio::awaitable<Result<Record>> adoption_get_iot_credentials_public(std::string device_id, std::string access_token,
                                                                    ApiConfig config = ApiConfig::from_settings());
// null.
asio::awaitable<Result<Record>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                    std::string access_token,
                                                    ApiConfig config = ApiConfig::from_settings());

}  // namespace zelvo::lib::cloud::adoption
