#pragma once

// Ports and time limits of the LAN transport. Every limit is a field with the
// value a controller expects by default; tests pass short ones.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelvo::lan_client {

inline constexpr std::uint16_t DEFAULT_UDP_PORT = 5885;        // live output
inline constexpr std::uint16_t DEFAULT_TCP_PORT = 5886;        // sealed command lane
inline constexpr std::uint16_t DEFAULT_PROVISION_PORT = 5887;  // plaintext provisioning
inline constexpr std::uint16_t STATUS_LISTEN_PORT = 5888;      // our status listener

// The largest sealed frame one round trip of a staged write may carry.
inline constexpr std::size_t kLaneCeiling = 2048;

using Duration = std::chrono::steady_clock::duration;

struct Limits {
  // One lan_send_command exchange, from winning the lane to the ack's last byte.
  Duration lane_exchange = std::chrono::seconds(10);
  // How long a lane stays taken after a conversation, so the controller gets a
  // breather before the next one.
  Duration lane_hold = std::chrono::milliseconds(200);
  // Connecting a staged write's transfer connection.
  Duration staged_connect = std::chrono::seconds(10);
  // One request and ack of a staged write.
  Duration staged_round_trip = std::chrono::seconds(10);
  // Connecting for the cancel after a failed staged write. The lane is held
  // meanwhile, so this must not be left to the system's connect time-out.
  Duration cancel_connect = std::chrono::seconds(10);
  // Resend period of a held live output.
  Duration heartbeat_period = std::chrono::milliseconds(500);
  // One provisioning exchange: connect, line out, line back.
  Duration provision = std::chrono::seconds(10);
  // Pause after a failed receive on the status socket, so a persistent error
  // does not spin a thread and flood the log.
  Duration status_receive_retry = std::chrono::milliseconds(100);
  // How long a seal waits for another process to finish moving a key's counter
  // mark (a file write; milliseconds when all is well). Every seal of the
  // process waits behind it, so a process stopped in the middle of its move
  // must not hold them for ever.
  Duration counter_mark_lock = std::chrono::seconds(2);
  // How often the mark's lock is tried meanwhile.
  Duration counter_mark_lock_retry = std::chrono::milliseconds(5);
};

}  // namespace zelvo::lan_client
