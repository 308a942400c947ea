/*
 * Turns the controller's DeviceInfo bytes into a DeviceInfoData and judges the pairing generation
 * it announces. The read functions locate the characteristic, fetch its value and pass it to
 * parse_device_info_cbor, which drives a SAX parser into DeviceInfoReader. That reader keeps the
 * nesting depth and the latest top-level key, and value events consult both before filling a
 * field. Parsing accepts any generation, so a caller has to run auth_model_refusal itself.
 */
#include "adoption/ble/device_info.hpp"

#include "adoption/ble/gatt.hpp"
#include "adoption/ble/link.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/runtime/timeout.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <utility>

namespace zelvo::adoption::ble {

namespace {

using json = nlohmann::json;

// Applies the top-level map's entries as the parser meets them, so repeated keys
// take effect in map order and a value of the wrong type skips only its own
// entry. Values nested below the top level never reach a field.
class DeviceInfoReader final : public nlohmann::json_sax<json> {
 public:
  enum class Top { None, Map, Other };

  DeviceInfoData info;
  Top top = Top::None;
  std::string error;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }

  // The CBOR parser reports negative integers here and non-negative ones through number_unsigned.
  // A negative value has the expected type, so it is applied as 0 and replaces an earlier one:
  // caps 5 followed by caps -1 ends as 0.
  bool number_integer(number_integer_t value) override {
    if (!at_entry()) return scalar();
    if (key_ == "caps") info.caps = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    if (key_ == "auth_model") info.auth_model = value < 0 || value > 255 ? 0 : static_cast<std::uint8_t>(value);
    return scalar();
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (!at_entry()) return scalar();
    if (key_ == "caps") info.caps = value;
    // The range check comes before the cast, which would otherwise wrap: 259 would become 3, a
    // supported generation, where it now reads as 0.
    if (key_ == "auth_model") info.auth_model = value > 255 ? 0 : static_cast<std::uint8_t>(value);
    return scalar();
  }

  bool number_float(number_float_t, const string_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (at_entry()) {
      if (key_ == "model") info.model = value;
      if (key_ == "hw_rev") info.hw_rev = value;
      if (key_ == "fw_ver") info.fw_ver = value;
      if (key_ == "serial") info.serial = value;
      if (key_ == "region") info.region = value;
    }
    return scalar();
  }

  bool binary(binary_t& value) override {
    if (at_entry() && key_ == "prov_id") info.prov_id = platform::encoding::hex_encode(value);
    return scalar();
  }

  bool start_object(std::size_t) override {
    open(Top::Map);
    return true;
  }
  bool key(string_t& value) override {
    // Keys of nested maps are not stored. In {"x": {"model": "A"}} the inner key arrives at depth
    // 2, so key_ stays "x".
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    open(Top::Other);
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Returning false stops the parse and makes sax_parse return false, with the message kept in
    // error.
    return false;
  }

 private:
  void open(Top kind) {
    // Only the outermost item sets top; later containers find it set and just add to the depth.
    if (top == Top::None) top = kind;
    ++depth_;
  }
  bool scalar() {
    // A lone scalar such as 5 is valid CBOR, so it has to be marked as Other for the caller to
    // reject it. Inside a container this changes nothing.
    if (top == Top::None) top = Top::Other;
    return true;
  }
  // A value directly inside the top-level map.
  bool at_entry() const { return top == Top::Map && depth_ == 1; }

  std::size_t depth_ = 0;
  std::string key_;
};

std::string decimal(unsigned n) { return std::to_string(n); }

}  // namespace

Result<DeviceInfoData> parse_device_info_cbor(ByteView bytes) {
  DeviceInfoReader reader;
  bool ok = false;
  try {
    // Not strict: bytes after the first data item are ignored.
    ok = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::cbor, false);
  } catch (const std::exception& e) {
    // Exceptions that bypass parse_error, such as a failed allocation, also become an ordinary
    // failure.
    reader.error = e.what();
  }
  if (!ok) {
    if (reader.error.empty()) reader.error = "unreadable CBOR";
    return fail("DeviceInfo CBOR decode: " + reader.error);
  }
  // An empty map passes this check and yields the defaults, including auth_model 0.
  if (reader.top != DeviceInfoReader::Top::Map) return fail("DeviceInfo: expected CBOR map");
  return std::move(reader.info);
}

// The coroutine holds only a reference, so the caller must keep the peripheral alive until it
// finishes.
asio::awaitable<Result<DeviceInfoData>> read_device_info(platform::ble::Peripheral& peripheral) {
  auto c = require_char(peripheral, gatt::kDeviceInfo);
  if (!c) co_return fail(c.error());
  auto value = co_await peripheral.read(*c);
  if (!value) co_return fail("read DeviceInfo: " + value.error());
  co_return parse_device_info_cbor(*value);
}

namespace {

// Taking the pointer by value puts a share of ownership in the coroutine frame, which the
// reference in read_device_info relies on.
asio::awaitable<Result<DeviceInfoData>> read_owned(std::shared_ptr<platform::ble::Peripheral> peripheral) {
  co_return co_await read_device_info(*peripheral);
}

}  // namespace

asio::awaitable<Result<DeviceInfoData>> read_device_info_within(std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                                std::chrono::steady_clock::duration limit) {
  auto read = co_await platform::runtime::with_timeout(read_owned(std::move(peripheral)), limit);
  // The outer result fails only for the limit. Failures of the read itself sit in the inner result
  // and pass through with their own text.
  if (!read) co_return fail("read DeviceInfo: " + read.error());
  co_return std::move(*read);
}

// With 3 supported, 3 gives nullopt, 2 asks for new firmware and 4 for a new app. A record without
// auth_model reads as 0 and so asks for firmware.
std::optional<std::string> auth_model_refusal(std::uint8_t auth_model) {
  if (auth_model == kSupportedAuthModel) return std::nullopt;
  if (auth_model < kSupportedAuthModel) {
    return "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no "
           "longer pair with. Update the device firmware, then try again.";
  }
  return "APP_UPDATE_REQUIRED: This device needs a newer version of Zelvo Control Voduro (it speaks pairing "
         "generation " +
         decimal(auth_model) + "; this app supports up to " + decimal(kSupportedAuthModel) +
         "). Update the app, then try again.";
}

}  // namespace zelvo::adoption::ble
