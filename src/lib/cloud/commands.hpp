#pragma once

// The account API commands of the command bridge: one entry point per command,
// its arguments in the order the command takes them, then the API settings
// (tests point them at a mock). Each answers the JSON the front end receives
// (a record, a list of records, a generic value or null) or an error text.
//
// Every call builds its own HTTP client and shares nothing with other calls,
// so any number may run at once. The access token goes only into the
// Authorization header; nothing is logged.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/cloud/account_api.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/json/json.hpp"

namespace zelvo::lib::cloud {

using Answer = asio::awaitable<Result<Record>>;

// Device registry and LAN key

// Array of RegisteredDevice.
Answer cloud_list_devices(std::string access_token, ApiConfig config = ApiConfig::from_settings());
// DeviceDetail.
Answer cloud_get_device(std::string device_id, std::string access_token, ApiConfig config = ApiConfig::from_settings());
// RegisteredDevice. Fails with "Invalid controller JSON: …" / "Invalid system
// JSON: …" before anything is sent.
Answer cloud_register_device(std::string label, std::string controller_json, std::string system_json,
                             std::string access_token, ApiConfig config = ApiConfig::from_settings());
// null.
Answer cloud_delete_device(std::string device_id, std::string access_token,
                           ApiConfig config = ApiConfig::from_settings());
// ClaimCodeResponse.
Answer cloud_devices_claim_code(std::string access_token, ApiConfig config = ApiConfig::from_settings());
// LanKeyResponse, its lan_key passed on as received.
Answer cloud_get_device_lan_key(std::string device_id, std::string access_token,
                                ApiConfig config = ApiConfig::from_settings());

// Shadow and remote commands

// DeviceShadow.
Answer cloud_get_device_shadow(std::string device_id, std::string access_token,
                               ApiConfig config = ApiConfig::from_settings());
// DeviceShadow; `desired` may be any JSON value, null included.
Answer cloud_update_device_shadow(std::string device_id, std::string access_token, Json desired,
                                  ApiConfig config = ApiConfig::from_settings());
// Generic value; a refusal reads "HTTP {status}: {body}".
Answer cloud_device_command_send(std::string device_id, std::string command, Json args, std::string access_token,
                                 ApiConfig config = ApiConfig::from_settings());
// Generic value.
Answer cloud_device_command_list(std::string device_id, std::string access_token,
                                 ApiConfig config = ApiConfig::from_settings());
// Generic value.
Answer cloud_device_command_status(std::string device_id, std::string command_id, std::string access_token,
                                   ApiConfig config = ApiConfig::from_settings());

// Hardware tokens, IoT credentials and live control

// Array of HardwareTokenInfo.
Answer cloud_hardware_list_tokens(std::string access_token, ApiConfig config = ApiConfig::from_settings());
// NewHardwareToken (carries the token's secret).
Answer cloud_hardware_create_token(std::string label, std::string access_token,
                                   ApiConfig config = ApiConfig::from_settings());
// null.
Answer cloud_hardware_revoke_token(std::string token_id, std::string access_token,
                                   ApiConfig config = ApiConfig::from_settings());
// IotCredentials, private key included.
Answer cloud_provision_iot_credentials(std::string device_id, std::string access_token,
                                       ApiConfig config = ApiConfig::from_settings());
// Generic value.
Answer cloud_iot_status(std::string device_id, std::string access_token, ApiConfig config = ApiConfig::from_settings());
// null.
Answer cloud_iot_deprovision(std::string device_id, std::string access_token,
                             ApiConfig config = ApiConfig::from_settings());
// Generic value; a refusal reads "HTTP {status}: {body}".
Answer cloud_iot_live_control_grant(std::string identity_id, std::string access_token,
                                    ApiConfig config = ApiConfig::from_settings());

// Alerts and diagnostics

// Array of AlertEntry; the limit sent is `limit`, or 20 when absent.
Answer cloud_list_alerts(std::string device_id, std::string access_token, std::optional<std::uint32_t> limit,
                         ApiConfig config = ApiConfig::from_settings());
// AlertEntry.
Answer cloud_get_alert(std::string device_id, std::string alert_id, std::string access_token,
                       ApiConfig config = ApiConfig::from_settings());
// AlertConfig.
Answer cloud_get_alert_config(std::string device_id, std::string access_token,
                              ApiConfig config = ApiConfig::from_settings());
// AlertConfig as the account API answers the change. Only the settings given
// (and not null) are sent; an empty alert_email is sent as null. A refusal
// reads "HTTP {status}: {body}".
Answer cloud_update_alert_config(std::string device_id, std::string access_token,
                                 std::optional<bool> alert_enabled, std::optional<std::string> alert_email,
                                 std::optional<Json> thresholds, ApiConfig config = ApiConfig::from_settings());
// Array of DiagnosticEntry; the limit sent is min(limit, 100), or 20 when absent.
Answer cloud_list_diagnostics(std::string device_id, std::optional<std::uint32_t> limit, std::string access_token,
                              ApiConfig config = ApiConfig::from_settings());
// DiagnosticEntry.
Answer cloud_get_diagnostic(std::string device_id, std::string diagnostic_id, std::string access_token,
                            ApiConfig config = ApiConfig::from_settings());
// DiagnosticEntry. Fails with "Invalid diagnostic JSON: …" before anything is sent.
Answer cloud_submit_diagnostic(std::string device_id, std::string payload_json, std::string access_token,
                               ApiConfig config = ApiConfig::from_settings());

// Storage and content library

// Array of LibraryItem. Without an item type the path has no query; an empty
// one still sends "?type=".
Answer cloud_list_library(std::string access_token, std::optional<std::string> item_type,
                          ApiConfig config = ApiConfig::from_settings());
// The download_url alone, as a JSON string; the key is encoded whole, "/" included.
Answer cloud_get_download_url(std::string key, std::string access_token,
                              ApiConfig config = ApiConfig::from_settings());
// The upload_url alone; content_type is sent as given.
Answer cloud_get_upload_url(std::string path, std::string content_type, std::string access_token,
                            ApiConfig config = ApiConfig::from_settings());
// Asks for an upload URL for `s3_key` declaring "audio/mpeg", then PUTs
// `contents` to it with that type and no Authorization, both on one client.
// CloudFileInfo {key, size, last_modified 0}. Refusals read "Failed to get
// upload URL (HTTP {status}): {body}" and "Upload failed (HTTP {status}): {body}".
Answer upload_to_storage(std::string s3_key, Bytes contents, std::string access_token,
                         ApiConfig config = ApiConfig::from_settings());

// Array of CloudFileInfo under `prefix`.
Answer cloud_list_files(std::string prefix, std::string access_token, ApiConfig config = ApiConfig::from_settings());
// The download_url alone, as a JSON string.
Answer cloud_get_library_download_url(std::string item_id, std::string access_token,
                                      ApiConfig config = ApiConfig::from_settings());

// Catalogues: no account, no Authorization header.

// The sound-file catalogue's origin setting over client_defaults(); plain HTTP allowed.
ApiConfig sound_catalogue_config();

// FirmwareLatest of the variant from "/firmware/latest" on the account API
// origin (not under "/api"); exactly "not_found" when nothing is published (404).
Answer cloud_get_firmware_latest(std::string variant, ApiConfig config = ApiConfig::from_settings());
// The catalogue's array of texts, unchanged.
Answer fetch_mp3_list(ApiConfig catalogue = sound_catalogue_config());

}  // namespace zelvo::lib::cloud
