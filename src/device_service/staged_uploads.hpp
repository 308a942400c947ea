#pragma once

// A whole file of a staged family (OTA, SET_SHOW, SAVE_FILE, PROG_UPLOAD) to a
// device with the secure Command characteristic: a begin frame, 200-byte chunk
// frames and an end frame, each acknowledged before the next goes, and a
// cancel frame when one fails.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "v1_transport/opcodes.hpp"
#include "v1_transport/staged_plan.hpp"

namespace zelvo::device_service {

// The whole upload, holding the device's send lock from the first frame to the
// last so that no request can slip between its frames or take its route. The
// end frame's acknowledgement becomes the session's last reply.
asio::awaitable<Result<BleScanSnapshot>> send_v1_staged_upload(DeviceService service, std::string device_id,
                                                               std::string command_name,
                                                               v1_transport::SetShowUploadRequest request,
                                                               v1_transport::StagedUploadOps ops,
                                                               std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                               platform::ble::Characteristic command_characteristic);

// Who ended a failed frame's exchange, and the fixed phrase (rejections.hpp)
// its upload's rejection begins with; none for a reply that could not be read
// or a frame that could not be sealed, whose texts say so themselves.
struct StagedFrameFailure {
  EndCause cause = EndCause::device;
  std::string_view phrase;
};

// One frame and its acknowledgement (limits().secure_reply from the completed
// write): the acknowledgement's payload as text, or the failure text. The
// caller holds the device's send lock. On failure, `failure` (when given)
// says who ended the frame's exchange and how the upload's rejection begins.
asio::awaitable<Result<std::string>> send_v1_staged_frame(DeviceService service, std::string device_id,
                                                          std::string upload_name, std::string stage_label,
                                                          Bytes frame, std::uint8_t opcode,
                                                          std::shared_ptr<platform::ble::Peripheral> peripheral,
                                                          platform::ble::Characteristic command_characteristic,
                                                          StagedFrameFailure* failure = nullptr);

}  // namespace zelvo::device_service
