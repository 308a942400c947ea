/*
 * Turns the frames of one request's reply into a single text or failure for its waiter. A route
 * comes from new_exchange_route, its sender goes into the state with install_command_route, and
 * its receiver goes to start_reply_collection, which runs collect on the executor. Each frame
 * passes through Collection::take; when the exchange ends there, the route is removed and the
 * outcome recorded before the answer is sent. The route's token ties these steps together, so that
 * cleanup for an older exchange leaves a newer route alone.
 */
#include "device_service/v1_exchange.hpp"

#include <asio/co_spawn.hpp>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "adoption/framing/result_code.hpp"
#include "device_service/listener.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/log/log.hpp"
#include "v1_transport/log_preview.hpp"
#include "v1_transport/reassembly.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelvo::device_service {

namespace runtime = platform::runtime;

namespace {

// One counter for the whole process: the set of overflowed routes holds bare tokens without a
// device id, so two devices must not share one.
std::atomic<std::uint64_t> next_route_token{1};

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  while (end < text.size() && seen < count) {
    // Steps over the first byte of a character, then over its continuation bytes (10xxxxxx), so
    // the cut never splits one. With a two-byte character first and a count of 1, end goes to 1,
    // then 2, and both bytes are kept.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  return text.substr(0, end);
}

// The failure of a device result code or an unreadable reply: the message
// becomes the last event, the route goes, then the answer.
void fail_exchange(const DeviceService& service, runtime::OneShotSender<ExchangeAnswer>& answer,
                   const ReplyCollection& exchange, const std::string& message, EndCause cause) {
  (void)service.with_ble_state([&](BleServiceState& state) {
    state.last_event = message;
    remove_command_route(state, exchange.device_id, exchange.token);
    // The request ends here, so the snapshot below already tells how.
    if (auto* session = find_session(state, exchange.device_id); exchange.store_reply && session) {
      // Takes effect only while this exchange's number is still the pending one; a command sent
      // since keeps its place.
      end_pending_seq(state, *session, exchange.seq, false, cause, message);
    }
  });
  if (exchange.store_reply) service.emit_snapshot();
  // Sent last, so the waiter resumes with its route already gone and the failure already recorded.
  answer.send(fail(message));
}

// One exchange's reply as frames arrive; the coroutine around it only waits.
class Collection {
 public:
  // The reassembler reads the opcode from the member exchange_, as the parameter has been moved
  // from by then. This relies on exchange_ being declared before reassembler_.
  Collection(DeviceService service, runtime::OneShotSender<ExchangeAnswer> answer, ReplyCollection exchange)
      : service_(std::move(service)),
        answer_(std::move(answer)),
        exchange_(std::move(exchange)),
        reassembler_(exchange_.request_opcode) {}

  // The route closed before a reply was complete. When the listener dropped it
  // for a full queue the exchange fails now, with the reason; otherwise the
  // route was replaced or given up and its waiter hears nothing from here.
  void route_closed() {
    auto overflowed = service_.with_ble_state([&](BleServiceState& state) {
      // Tests and clears the mark in one access, so an overflow is reported once.
      return state.v1_overflowed_route_tokens.erase(exchange_.token) > 0;
    });
    if (!overflowed || !*overflowed) return;
    const std::string message = reply_overflow_message(exchange_.label);
    platform::log::out("v1", message + " (device " + exchange_.device_id + ")");
    fail_exchange(service_, answer_, exchange_, message, EndCause::oversized);
  }

  // True once the exchange has been answered.
  bool take(const Bytes& frame) {
    // A reply carries the request's opcode with the top bit set: request 0x05 waits for 0x85.
    const std::uint8_t expected = exchange_.request_opcode | 0x80;
    // Only a frame of two or more bytes starting with 0x01 is checked for its opcode; the rest go
    // to the reassembler. A skipped frame is left out of the counts and the wait goes on.
    if (frame.size() >= 2 && frame[0] == 0x01 && frame[1] != expected) {
      platform::log::out("v1-rx", exchange_.label + ": ignoring a frame of opcode 0x" + opcode_hex(frame[1]) + " from " +
                                      exchange_.device_id + " while waiting for 0x" + opcode_hex(expected));
      return false;
    }
    ++count_;
    total_ += frame.size();
    if (exchange_.store_reply) {
      platform::log::out("v1-rx", exchange_.label + " frame #" + std::to_string(count_) + " (" +
                                      std::to_string(frame.size()) + " B, " + std::to_string(total_) +
                                      " B total) from " + exchange_.device_id);
    }
    auto progress = reassembler_.push_frame(frame);
    if (!progress) {
      const std::string message = "v1 " + exchange_.label + " reassembly error: " + progress.error().debug();
      if (exchange_.store_reply) {
        platform::log::out("v1-rx", exchange_.label + " REASSEMBLY FAILED on frame #" + std::to_string(count_) +
                                        " after " + std::to_string(total_) + " B received");
        platform::log::out("v1", message + " (device " + exchange_.device_id + ")");
      }
      fail_exchange(service_, answer_, exchange_, message, EndCause::unreadable);
      return true;
    }
    if (std::holds_alternative<v1_transport::NeedMore>(*progress)) return false;
    if (const auto* refused = std::get_if<v1_transport::DeviceError>(&*progress)) {
      const std::string message =
          result_code_prefix(exchange_.label) + std::string(adoption::framing::result_code_name(refused->result));
      if (exchange_.store_reply) platform::log::out("v1", message);
      fail_exchange(service_, answer_, exchange_, message, EndCause::device);
      return true;
    }
    // The two other results have returned above; std::get would throw if the variant held anything
    // but Complete.
    const auto& complete = std::get<v1_transport::Complete>(*progress);
    // Invalid UTF-8 does not fail the exchange. The sizes logged below are those of the converted
    // text, which can differ from the bytes received.
    std::string text = platform::encoding::utf8_lossy(ByteView(complete.payload));
    if (exchange_.store_reply) {
      platform::log::out("v1-rx", exchange_.label + " COMPLETE after " + std::to_string(count_) + " frames, " +
                                      std::to_string(text.size()) +
                                      " B payload; head=" +
                                      v1_transport::reply_log_form(exchange_.label, first_characters(text, 200)));
      platform::log::out("v1", exchange_.label + " \u2190 OK (" + std::to_string(text.size()) +
                                   " byte payload) from " + exchange_.device_id);
    }
    (void)service_.with_ble_state([&](BleServiceState& state) {
      // The reply is stored and the route removed in one state change, so no other access sees one
      // without the other.
      if (exchange_.store_reply) stash_v1_response(state, exchange_.device_id, exchange_.seq, exchange_.label, text);
      remove_command_route(state, exchange_.device_id, exchange_.token);
    });
    if (exchange_.store_reply) service_.emit_snapshot();
    // The text is moved out only here, after the log lines and the stored reply have used it.
    answer_.send(std::move(text));
    return true;
  }

 private:
  DeviceService service_;
  runtime::OneShotSender<ExchangeAnswer> answer_;
  ReplyCollection exchange_;
  v1_transport::ResponseReassembler reassembler_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
};

// Owns the collection through a pointer: the coroutine frame holds nothing
// but the queue and that pointer.
asio::awaitable<void> collect(runtime::MpscReceiver<Bytes> frames, std::shared_ptr<Collection> collection) {
  while (true) {
    auto frame = co_await frames.recv();
    if (!frame) {
      // An empty result means the queue has closed, and only the overflow mark tells a lost reply
      // from a replaced route.
      collection->route_closed();
      co_return;
    }
    if (collection->take(*frame)) co_return;
  }
}

}  // namespace

ExchangeRoute new_exchange_route() {
  auto [sender, receiver] = runtime::mpsc<Bytes>(kRouteCapacity);
  // fetch_add returns the value before the increment, so the first route gets token 1.
  return ExchangeRoute{std::move(sender), std::move(receiver), next_route_token.fetch_add(1)};
}

void install_command_route(BleServiceState& state, const std::string& device_id, ExchangeRoute& route) {
  // Only the sender leaves the route; the caller keeps the receiver and token. Replacing an older
  // sender closes that queue, and its collector ends without an answer unless it was marked as
  // overflowed.
  state.v1_command_routes.insert_or_assign(device_id, std::move(route.sender));
  state.v1_command_route_tokens.insert_or_assign(device_id, route.token);
}

void remove_command_route(BleServiceState& state, const std::string& device_id, std::uint64_t token) {
  // The mark belongs to this token alone, so it is cleared even when the device's route now
  // belongs to another registration.
  state.v1_overflowed_route_tokens.erase(token);
  auto owner = state.v1_command_route_tokens.find(device_id);
  // If token 7 gives up after token 8 was installed, the owner is 8 and both map entries stay.
  if (owner == state.v1_command_route_tokens.end() || owner->second != token) return;
  state.v1_command_route_tokens.erase(owner);
  state.v1_command_routes.erase(device_id);
}

void remove_command_route(const DeviceService& service, const std::string& device_id, std::uint64_t token) {
  (void)service.with_ble_state([&](BleServiceState& state) { remove_command_route(state, device_id, token); });
}

void start_reply_collection(const asio::any_io_executor& executor, DeviceService service,
                            runtime::MpscReceiver<Bytes> frames, runtime::OneShotSender<ExchangeAnswer> answer,
                            ReplyCollection collection) {
  auto state = std::make_shared<Collection>(std::move(service), std::move(answer), std::move(collection));
  asio::co_spawn(executor, collect(std::move(frames), std::move(state)),
                 [](std::exception_ptr error) {
                   // An exception that leaves the coroutine arrives here as a pointer, null after
                   // a normal end. It is rethrown only to read its text for the log.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     platform::log::err("v1", std::string("reply task ended by an exception: ") + e.what());
                   } catch (...) {
                     platform::log::err("v1", "reply task ended by an exception");
                   }
                 });
}

std::string result_code_prefix(std::string_view label) {
  return "v1 " + std::string(label) + " failed with result code ";
}

std::string reply_overflow_message(std::string_view label) {
  return "v1 " + std::string(label) + " failed: the device sent more than " + std::to_string(kRouteCapacity) +
         " frames before they could be read, so its reply was lost. Try again.";
}

std::string opcode_hex(std::uint8_t opcode) {
  // Room for two hex digits and the terminating null: a byte is at most FF, and 0x0A is padded to
  // "0A".
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(opcode));
  return text;
}

}  // namespace zelvo::device_service
