/*
 * Plain data records, each with a static constexpr fields() that pairs JSON key texts with
 * pointers to members. The cloud commands read a reply into one of these types and write the whole
 * record, or just one member of it, as their answer; request records travel the other way, written
 * as a body to send. The records hold no logic and check nothing: absence is expressed with
 * std::optional, and free-form content stays as Json. A new member needs an entry in its record's
 * fields() too, since declaring it gives it no key there.
 */
#pragma once

// The records exchanged with the account API and handed to the front end. They
// keep the cloud's snake_case keys in both directions; fields() gives the keys
// in the order they are written (reading and writing rules: record_codec.hpp).
// Timestamps are integers passed through with no unit assigned.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/cloud/record_codec.hpp"

namespace zelvo::lib::cloud {

// Devices

struct RegisteredDevice {
  std::string device_id;
  std::string label;
  std::string model;
  std::string serial_number;
  std::string firmware;
  std::string controller_name;
  // Starts at 0 so that a default-constructed record never holds an indeterminate number; the
  // strings start empty by themselves.
  std::int64_t registered_at = 0;
  // Optional, so that "no update stated" stays distinct from a timestamp of 0.
  std::optional<std::int64_t> updated_at;

  // Needs no instance: each entry holds a pointer to member, which is applied to a record later,
  // for reading or for writing. The tuple's type depends on the number and types of the entries,
  // so the return type is left to auto.
  static constexpr auto fields() {
    using R = RegisteredDevice;
    return std::tuple{field("device_id", &R::device_id),         field("label", &R::label),
                      field("model", &R::model),                 field("serial_number", &R::serial_number),
                      field("firmware", &R::firmware),           field("controller_name", &R::controller_name),
                      field("registered_at", &R::registered_at), field("updated_at", &R::updated_at)};
  }
};

// The list sits under a key inside an object and is not itself the top-level value, so a reply
// that is a bare array does not have this shape.
struct DevicesListResponse {
  std::vector<RegisteredDevice> devices;

  static constexpr auto fields() { return std::tuple{field("devices", &DevicesListResponse::devices)}; }
};

struct DeviceDetailMemory {
  // Kept as text, so any arithmetic on it needs parsing first. Each of the two can be absent
  // independently of the other.
  std::optional<std::string> flash;
  std::optional<std::string> psram;

  static constexpr auto fields() {
    return std::tuple{field("flash", &DeviceDetailMemory::flash), field("psram", &DeviceDetailMemory::psram)};
  }
};

// Holds all eight members of RegisteredDevice and five more. The two orders differ: here
// serial_number comes before model, there model comes first, so the same device is written with
// its keys in another order by each record.
struct DeviceDetail {
  std::string device_id;
  std::string label;
  std::string serial_number;
  std::string model;
  std::string firmware;
  std::optional<std::string> controller_id;
  std::string controller_name;
  // Absence has two levels: the whole object may be missing, or it may be present with flash,
  // psram or both unset. Code that uses a value has to test both levels.
  std::optional<DeviceDetailMemory> memory;
  // Free-form: its shape is not described by a type, so a user must check what kind of value it
  // holds before indexing into it. Left unset, it is a JSON null, not an empty object.
  Json peripherals;
  std::optional<std::string> release_date;
  std::optional<std::string> company;
  std::int64_t registered_at = 0;
  std::optional<std::int64_t> updated_at;

  static constexpr auto fields() {
    using R = DeviceDetail;
    return std::tuple{field("device_id", &R::device_id),
                      field("label", &R::label),
                      field("serial_number", &R::serial_number),
                      field("model", &R::model),
                      field("firmware", &R::firmware),
                      field("controller_id", &R::controller_id),
                      field("controller_name", &R::controller_name),
                      field("memory", &R::memory),
                      field("peripherals", &R::peripherals),
                      field("release_date", &R::release_date),
                      field("company", &R::company),
                      field("registered_at", &R::registered_at),
                      field("updated_at", &R::updated_at)};
  }
};

// The LAN key as the account API holds it (padded base64 of 32 bytes), passed
// on unchecked.
struct LanKeyResponse {
  // Padded base64 turns each started group of 3 bytes into 4 characters, so 32 bytes make 11
  // groups and a text of 44 characters, the last of them "=".
  std::string lan_key;

  static constexpr auto fields() { return std::tuple{field("lan_key", &LanKeyResponse::lan_key)}; }
};

struct ClaimCodeResponse {
  std::string claim_code;
  // Independent of expires_in_days: either, both or neither may be set, and nothing here computes
  // one from the other.
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expires_in_days;

  static constexpr auto fields() {
    using R = ClaimCodeResponse;
    return std::tuple{field("claim_code", &R::claim_code), field("expires_at", &R::expires_at),
                      field("expires_in_days", &R::expires_in_days)};
  }
};

// The reply to both reading and updating a device's configuration. An update does not send this
// record: cloud_update_device_shadow builds an object with "desired" alone, because writing a
// DeviceShadow would involve "reported" as well.
struct DeviceShadow {
  Json reported;
  Json desired;

  static constexpr auto fields() {
    return std::tuple{field("reported", &DeviceShadow::reported), field("desired", &DeviceShadow::desired)};
  }
};

// Written whole to the front end, private key included; never kept or logged.
struct IotCredentials {
  std::string thing_name;
  std::string certificate_id;
  std::string certificate_pem;
  std::string private_key_pem;
  std::string ca_cert_pem;
  std::string endpoint;
  // Sixteen unsigned bits span 0 to 65535, the full range of TCP ports. The 0 is only the starting
  // value and names no port to connect to.
  std::uint16_t port = 0;

  static constexpr auto fields() {
    using R = IotCredentials;
    return std::tuple{field("thing_name", &R::thing_name),           field("certificate_id", &R::certificate_id),
                      field("certificate_pem", &R::certificate_pem), field("private_key_pem", &R::private_key_pem),
                      field("ca_cert_pem", &R::ca_cert_pem),         field("endpoint", &R::endpoint),
                      field("port", &R::port)};
  }
};

// Alerts

struct AlertEntry {
  std::string alert_id;
  std::string device_id;
  std::string account_id;
  std::string alert_type;
  std::int64_t triggered_at = 0;
  // Has a type of its own, ExtraMembers, where the five members above hold single values. Its
  // entry comes last in fields(), after theirs.
  ExtraMembers extra;

  static constexpr auto fields() {
    using R = AlertEntry;
    return std::tuple{field("alert_id", &R::alert_id),         field("device_id", &R::device_id),
                      field("account_id", &R::account_id),     field("alert_type", &R::alert_type),
                      field("triggered_at", &R::triggered_at), field("", &R::extra)};
  }
};

struct AlertsListResponse {
  std::vector<AlertEntry> alerts;
  std::uint64_t count = 0;  // as the cloud states it; not compared with the list

  static constexpr auto fields() {
    return std::tuple{field("alerts", &AlertsListResponse::alerts), field("count", &AlertsListResponse::count)};
  }
};

// alert_email and effective_email are separate optionals. Neither is filled in from the other
// here, so code showing an address has to choose which one it means.
struct AlertConfig {
  bool alert_enabled = false;
  std::optional<std::string> alert_email;
  std::optional<std::string> effective_email;
  // Free-form like DeviceDetail::peripherals: the names and types of the limits are not fixed by
  // this record.
  Json thresholds;
  std::optional<std::string> sns_subscription_arn;

  static constexpr auto fields() {
    using R = AlertConfig;
    return std::tuple{field("alert_enabled", &R::alert_enabled), field("alert_email", &R::alert_email),
                      field("effective_email", &R::effective_email), field("thresholds", &R::thresholds),
                      field("sns_subscription_arn", &R::sns_subscription_arn)};
  }
};

// Diagnostics

struct DiagnosticEntry {
  std::string diagnostic_id;
  std::string device_id;
  std::string account_id;
  std::int64_t submitted_at = 0;
  // Same arrangement as in AlertEntry: last in fields(), after the four typed members.
  ExtraMembers extra;

  static constexpr auto fields() {
    using R = DiagnosticEntry;
    return std::tuple{field("diagnostic_id", &R::diagnostic_id), field("device_id", &R::device_id),
                      field("account_id", &R::account_id), field("submitted_at", &R::submitted_at),
                      field("", &R::extra)};
  }
};

struct DiagnosticsListResponse {
  std::vector<DiagnosticEntry> diagnostics;
  // Carried separately from the vector, so it need not equal diagnostics.size(). Loops should go
  // by the vector itself.
  std::uint64_t count = 0;

  static constexpr auto fields() {
    using R = DiagnosticsListResponse;
    return std::tuple{field("diagnostics", &R::diagnostics), field("count", &R::count)};
  }
};

// Hardware tokens

// Never carries the token's secret text.
struct HardwareTokenInfo {
  std::string token_id;
  std::string label;
  std::int64_t created_at = 0;

  // Has no entry for a secret, so listing tokens through HardwareTokensListResponse cannot write
  // one out from a typed member.
  static constexpr auto fields() {
    using R = HardwareTokenInfo;
    return std::tuple{field("token_id", &R::token_id), field("label", &R::label), field("created_at", &R::created_at)};
  }
};

struct HardwareTokensListResponse {
  std::vector<HardwareTokenInfo> tokens;

  static constexpr auto fields() { return std::tuple{field("tokens", &HardwareTokensListResponse::tokens)}; }
};

// The body of a creation request: the caller chooses just the label, while the identifier and the
// secret belong to NewHardwareToken.
struct HardwareTokenCreateRequest {
  std::string label;

  static constexpr auto fields() { return std::tuple{field("label", &HardwareTokenCreateRequest::label)}; }
};

// The only record that carries a token's secret; passed through once, kept nowhere.
struct NewHardwareToken {
  // Shared with HardwareTokenInfo, together with label, so a new token can be matched to its later
  // list entry. This record has no created_at; that is found in the list.
  std::string token_id;
  std::string token;
  std::string label;

  static constexpr auto fields() {
    using R = NewHardwareToken;
    return std::tuple{field("token_id", &R::token_id), field("token", &R::token), field("label", &R::label)};
  }
};

// Content library

// `is_free` and `published` are texts as the cloud spells them, not booleans.
struct LibraryItem {
  std::string item_id;
  std::string title;
  std::string item_type;
  // Compare it with an exact text instead of testing it for truth: in JavaScript any non-empty
  // string counts as true, even "false".
  std::string is_free;
  std::string published;
  std::int64_t created_at = 0;

  static constexpr auto fields() {
    using R = LibraryItem;
    return std::tuple{field("item_id", &R::item_id),     field("title", &R::title),
                      field("item_type", &R::item_type), field("is_free", &R::is_free),
                      field("published", &R::published), field("created_at", &R::created_at)};
  }
};

// Read in this shape, but cloud_list_library hands on just `items`, so its caller receives an
// array and not an object.
struct LibraryListResponse {
  std::vector<LibraryItem> items;

  static constexpr auto fields() { return std::tuple{field("items", &LibraryListResponse::items)}; }
};

struct LibraryDownloadResponse {
  std::string download_url;
  // Read from the reply, yet dropped by cloud_get_library_download_url, which answers with the URL
  // alone. Passing the lifetime on would change that answer from a string to an object.
  std::uint32_t expires_in = 0;

  static constexpr auto fields() {
    using R = LibraryDownloadResponse;
    return std::tuple{field("download_url", &R::download_url), field("expires_in", &R::expires_in)};
  }
};

// Storage files

struct CloudFileInfo {
  // Serves both as an element of a listing and as the answer of upload_to_storage, which fills it
  // from the key and the byte count it was given.
  std::string key;
  std::uint64_t size = 0;
  // Remains 0 after an upload, because upload_to_storage learns no modification time. A 0
  // therefore does not have to be a real timestamp.
  std::uint64_t last_modified = 0;

  static constexpr auto fields() {
    using R = CloudFileInfo;
    return std::tuple{field("key", &R::key), field("size", &R::size), field("last_modified", &R::last_modified)};
  }
};

struct CloudFilesResponse {
  std::vector<CloudFileInfo> files;

  static constexpr auto fields() { return std::tuple{field("files", &CloudFilesResponse::files)}; }
};

// Sent by cloud_get_upload_url and upload_to_storage alike. content_type announces the type of the
// coming upload, so the PUT that follows should carry the same value in its header.
struct UploadUrlRequest {
  std::string path;
  std::string content_type;

  static constexpr auto fields() {
    return std::tuple{field("path", &UploadUrlRequest::path), field("content_type", &UploadUrlRequest::content_type)};
  }
};

// Read in two ways: cloud_get_upload_url answers with the URL, whereas upload_to_storage uses it
// as the target of its own PUT.
struct UploadUrlResponse {
  std::string upload_url;

  static constexpr auto fields() { return std::tuple{field("upload_url", &UploadUrlResponse::upload_url)}; }
};

struct DownloadUrlResponse {
  std::string download_url;

  static constexpr auto fields() { return std::tuple{field("download_url", &DownloadUrlResponse::download_url)}; }
};

// Firmware

struct FirmwareLatest {
  // Plain text with no ordering of its own: compared as strings, "1.10.0" would come before
  // "1.9.0".
  std::string version;
  std::string url;
  std::string variant;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> release_notes;
  std::optional<std::int64_t> released_at;

  static constexpr auto fields() {
    using R = FirmwareLatest;
    return std::tuple{field("version", &R::version),        field("url", &R::url),
                      field("variant", &R::variant),        field("sha256", &R::sha256),
                      field("size", &R::size),              field("release_notes", &R::release_notes),
                      field("released_at", &R::released_at)};
  }
};

// Local files and sound: results of local commands, written only.

struct PickedMediaFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  // SHA-256 gives 32 bytes, and thus 64 hexadecimal digits.
  std::string sha256;  // lowercase hexadecimal

  static constexpr auto fields() {
    using R = PickedMediaFile;
    return std::tuple{field("path", &R::path), field("name", &R::name), field("size", &R::size),
                      field("sha256", &R::sha256)};
  }
};

struct OpenedShowFile {
  std::string name;
  // JSON text held in a string, not a parsed value. It is written as a string with its quotes
  // escaped, so {"a":1} goes out as "{\"a\":1}" and the receiver has to parse it once more.
  std::string json;

  static constexpr auto fields() {
    return std::tuple{field("name", &OpenedShowFile::name), field("json", &OpenedShowFile::json)};
  }
};

struct ElevenLabsResult {
  // Base64 needs 4 characters for every 3 bytes, so 3,000,000 bytes of audio become 4,000,000
  // characters in the answer.
  std::string audio_b64;
  // generate_sound converts the path to UTF-8 lossily. For a directory whose name is not valid
  // UTF-8, this text differs from the real path and will not open the file.
  std::string temp_path;
  std::string filename;

  static constexpr auto fields() {
    using R = ElevenLabsResult;
    return std::tuple{field("audio_b64", &R::audio_b64), field("temp_path", &R::temp_path),
                      field("filename", &R::filename)};
  }
};

}  // namespace zelvo::lib::cloud
