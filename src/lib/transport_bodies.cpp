// The LAN and USB commands: thin adapters from the table's typed arguments to
// the transports, which keep their own generic JSON (keys sorted).

#include "firmware_flash/commands.hpp"
#include "lan_client/command.hpp"
#include "lan_client/live_output.hpp"
#include "lan_client/provision.hpp"
#include "lan_client/staged_write.hpp"
#include "lan_client/status_listener.hpp"
#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {
namespace {

// Brings a transport's outcome into the form the command table answers with: an error is passed on
// as it is, a value is converted from nlohmann::json to Json.
Result<Json> to_answer(Result<nlohmann::json> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return Json(std::move(*outcome));
}

}  // namespace

// An outcome can leave by two ways, the callback given to the transport and the coroutine's own
// result. Both go through to_answer, so they have the same form.
asio::awaitable<Result<Json>> lan_live_output(std::string ip, std::optional<std::uint16_t> udp_port,
                                              std::string key_b64, std::string output, bool state,
                                              std::optional<platform::shell::PageId> page,
                                              platform::shell::Responder responder) {
  // The owner stays empty when no page made the call. Otherwise it holds the view and generation,
  // the same pair that setup_with hands to release_pages when a page ends.
  std::optional<lan_client::HeartbeatOwner> owner;
  if (page) owner = lan_client::HeartbeatOwner{page->view, page->generation};
  // The lambda keeps its own copy of the responder, and is mutable so that it may call it as
  // non-const. The outcome is const here, so to_answer works on a copy and the transport's own
  // stays intact.
  auto answered = [responder](const Result<nlohmann::json>& outcome) mutable { responder.answer(to_answer(outcome)); };
  co_return to_answer(co_await lan_client::lan_live_output(std::move(ip), udp_port, std::move(key_b64),
                                                           std::move(output), state, {}, owner, std::move(answered)));
}

asio::awaitable<Result<Json>> lan_provision(std::string ip, std::optional<std::uint16_t> port, Json fields) {
  // nlohmann::json keeps object keys sorted, so the order in which the page wrote the fields is
  // not kept.
  nlohmann::json sorted(std::move(fields));
  co_return to_answer(co_await lan_client::lan_provision(std::move(ip), port, std::move(sorted)));
}

asio::awaitable<Result<Json>> lan_send_command(std::string ip, std::optional<std::uint16_t> tcp_port,
                                               std::string key_b64, std::optional<std::string> id,
                                               std::string command, std::optional<Json> args,
                                               std::optional<bool> urgent) {
  // Absent arguments stay absent: they are not turned into null or an empty object.
  std::optional<nlohmann::json> sorted;
  if (args) sorted.emplace(std::move(*args));
  // A call that does not say whether it is urgent takes its turn in order.
  const auto turn = urgent.value_or(false) ? lan_client::LaneTurn::urgent : lan_client::LaneTurn::in_order;
  co_return to_answer(co_await lan_client::lan_send_command(std::move(ip), tcp_port, std::move(key_b64), std::move(id),
                                                            std::move(command), std::move(sorted), {},
                                                            lan_client::process_lanes(), turn));
}

// Converts the command table's peers to the listener's own type of the same name. An empty list is
// passed on as an empty list.
asio::awaitable<Result<Json>> lan_status_listen(AppHandlePtr app, std::vector<StatusPeerArg> peers) {
  std::vector<lan_client::StatusPeerArg> registered;
  registered.reserve(peers.size());
  for (auto& peer : peers) {
    // The braces fill the fields by position, so this order has to follow the one in
    // lan_client::StatusPeerArg.
    registered.push_back({std::move(peer.device_id), std::move(peer.ip), std::move(peer.key_b64)});
  }
  co_return to_answer(co_await lan_client::lan_status_listen(std::move(app), std::move(registered)));
}

asio::awaitable<Result<Json>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                    std::string key_b64, std::string file, std::string content) {
  co_return to_answer(co_await lan_client::lan_write_file_staged(std::move(ip), tcp_port, std::move(key_b64),
                                                                 std::move(file), std::move(content)));
}

// The firmware_flash functions already answer with Result<Json>, so they need no to_answer.
Result<Json> usb_list_ports() { return firmware_flash::usb_list_ports(); }

Result<Json> usb_bundled_firmware(AppHandlePtr app) { return firmware_flash::usb_bundled_firmware(std::move(app)); }

// The runtime is dereferenced without a check, so the caller must pass a live one, here and in the
// two commands below.
asio::awaitable<Result<Json>> usb_read_serial(Runtime* runtime, std::string port) {
  co_return co_await firmware_flash::usb_read_serial(*runtime, std::move(port));
}

asio::awaitable<Result<Json>> usb_read_fw_info(Runtime* runtime, std::string port) {
  co_return co_await firmware_flash::usb_read_fw_info(*runtime, std::move(port));
}

asio::awaitable<Result<Json>> usb_flash_firmware(Runtime* runtime, AppHandlePtr app, std::string port,
                                                 std::string variant) {
  co_return co_await firmware_flash::usb_flash_firmware(*runtime, std::move(app), std::move(port), std::move(variant));
}

}  // namespace zelvo::lib::commands
