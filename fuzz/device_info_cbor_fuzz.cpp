// Reads any bytes as a controller's DeviceInfo record. The outcome is a record
// or an error naming DeviceInfo; a record's provisioning id is lowercase hex,
// and a refusal of its pairing generation is either none (the supported one)
// or a text the front end recognises. Written back as CBOR, the record reads
// as itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adoption/ble/device_info.hpp"
#include "platform/common/bytes.hpp"
#include "platform/encoding/hex.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ble = zelvo::adoption::ble;
  auto info = ble::parse_device_info_cbor(zelvo::ByteView(data, size));
  if (!info) {
    check(info.error().starts_with("DeviceInfo"));
    return 0;
  }
  check(lower_hex(info->prov_id));
  const auto refusal = ble::auth_model_refusal(info->auth_model);
  check(refusal.has_value() == (info->auth_model != ble::kSupportedAuthModel));
  if (refusal) check(refusal->starts_with("FIRMWARE_UPDATE_REQUIRED: ") || refusal->starts_with("APP_UPDATE_REQUIRED: "));

  auto prov_id = zelvo::platform::encoding::hex_decode(info->prov_id);
  check(prov_id.has_value());
  const nlohmann::json record = {{"model", info->model},     {"hw_rev", info->hw_rev},
                                 {"fw_ver", info->fw_ver},   {"serial", info->serial},
                                 {"region", info->region},   {"caps", info->caps},
                                 {"auth_model", info->auth_model},
                                 {"prov_id", nlohmann::json::binary(std::move(*prov_id))}};
  const auto again = ble::parse_device_info_cbor(nlohmann::json::to_cbor(record));
  check(again && *again == *info);
  return 0;
}
