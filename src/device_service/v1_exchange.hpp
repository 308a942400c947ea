#pragma once

// The machinery a secure request and a staged-upload frame share: the route
// through which the notification listener hands the device's Command frames
// to the one waiting exchange, and the task that reassembles its reply.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "device_service/device_service.hpp"
#include "device_service/state.hpp"
#include "platform/common/result.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"

namespace zelvo::device_service {

// The reply text, or the error text the exchange fails with.
using ExchangeAnswer = Result<std::string>;

struct ExchangeRoute {
  FrameRoute sender;
  platform::runtime::MpscReceiver<Bytes> frames;
  std::uint64_t token = 0;  // tells this registration from any later one
};

ExchangeRoute new_exchange_route();

// Inside one state change: the route becomes the device's, closing whatever
// route it had.
void install_command_route(BleServiceState& state, const std::string& device_id, ExchangeRoute& route);

// Inside one state change: removes the device's route only while it is still
// the one registered under `token`.
void remove_command_route(BleServiceState& state, const std::string& device_id, std::uint64_t token);
// The same as its own state change; an unusable state is ignored.
void remove_command_route(const DeviceService& service, const std::string& device_id, std::uint64_t token);

struct ReplyCollection {
  std::string device_id;
  // Names the exchange in messages: the command name of a request, "{upload}
  // {stage}" of a staged frame.
  std::string label;
  std::uint8_t request_opcode = 0;
  std::uint64_t token = 0;
  // A request's reply is logged, stored in the session and followed by a
  // snapshot event; a staged frame's acknowledgement is only handed back.
  bool store_reply = false;
  // The number of the request whose reply this is (a request's only).
  std::uint64_t seq = 0;
};

// Starts the task that reads `frames` until the reply is complete, the device
// reports a result code or the reply cannot be read, then answers `answer`
// (after its state change and, for a request, the snapshot event). Frames of
// another opcode are logged and skipped: they belong to some other exchange.
// When the route closes first it ends without answering, unless the listener
// closed it for a full queue: then it answers reply_overflow_message.
void start_reply_collection(const asio::any_io_executor& executor, DeviceService service,
                            platform::runtime::MpscReceiver<Bytes> frames,
                            platform::runtime::OneShotSender<ExchangeAnswer> answer, ReplyCollection collection);

// How the controller's refusal of an exchange (a result code other than
// success) begins: "v1 {label} failed with result code ".
std::string result_code_prefix(std::string_view label);

// The failure of an exchange whose route the listener dropped for a full
// queue: "v1 {label} failed: the device sent more than 1024 frames before they
// could be read, so its reply was lost. Try again."
std::string reply_overflow_message(std::string_view label);

// "0x0E": the opcode as two upper-case hexadecimal digits.
std::string opcode_hex(std::uint8_t opcode);

}  // namespace zelvo::device_service
