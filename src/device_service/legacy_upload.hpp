#pragma once

// The legacy text path's writes: one command text with its time limit, and the
// staged show upload (BEGIN, CHUNK…, END, CANCEL on failure) whose stages the
// device acknowledges through the status and data notifications.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/result.hpp"
#include "v1_transport/staged_plan.hpp"

namespace zelvo::device_service {

// "5" for whole seconds, else the seconds with up to three decimals ("0.05"):
// the limit as the texts name it.
std::string seconds_text(Limits::Duration limit);

struct LegacyWriteError {
  std::string text;
  bool timed_out = false;  // the limit ran out before the stack answered
};

// Writes the text to the legacy command characteristic within
// limits().legacy_write. Fails with "Unable to send {write label} command ({n}
// byte(s), {wt} write): {error}" or "{write label} write timed out after {secs}
// second(s) before the BLE stack accepted it ({n} byte(s), {wt} write).".
asio::awaitable<std::expected<void, LegacyWriteError>> write_command_payload(
    const DeviceService& service, std::shared_ptr<platform::ble::Peripheral> peripheral,
    platform::ble::Characteristic characteristic, std::string text, bool without_response, std::string write_label);

// Inside one state change: the device's tracker (created when absent) awaits
// `stage`, with nothing received for it yet.
void prepare_set_show_upload_stage(BleServiceState& state, const std::string& device_id, SetShowUploadStage stage);

// One stage: its progress text as the last event, the write, then the
// acknowledgement polled every limits().legacy_ack_poll for at most
// limits().legacy_stage_ack. The acknowledgement's text, or the failure text
// (and, when `failure_cause` is given, who ended the stage).
asio::awaitable<Result<std::string>> send_set_show_upload_stage(
    const DeviceService& service, std::shared_ptr<platform::ble::Peripheral> peripheral,
    platform::ble::Characteristic characteristic, const std::string& device_id, const std::string& label,
    SetShowUploadStage stage, std::string command_text, std::string progress_text, bool without_response,
    EndCause* failure_cause = nullptr);

// The whole upload, inside a send: the session refreshed and pending, every
// stage acknowledged in turn, the End stage's acknowledgement the last reply;
// on a failure the Cancel stage and a clean-up that leaves nothing pending.
asio::awaitable<Result<BleScanSnapshot>> send_set_show_upload(
    DeviceService service, v1_transport::SetShowUploadRequest request, std::string device_id,
    std::shared_ptr<platform::ble::Peripheral> peripheral, platform::ble::Characteristic characteristic,
    bool notifications_subscribed);

}  // namespace zelvo::device_service
