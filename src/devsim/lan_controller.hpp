#pragma once

// A simulated controller on the local network, as the application meets one:
// the sealed TCP command lane (the front end's LAN commands and the staged file
// write), sealed UDP live output, sealed status reports sent to a listener, and
// the plaintext provisioning port. It binds to an address and ports of the
// caller's choosing (127.0.0.1 and port 0 by default, so suites run side by side)
// and runs on the caller's executor. Everything it receives is recorded for
// tests; nothing it receives is logged.
//
// Frames that fail to open (wrong key, tampering, the application's direction
// missing) or that repeat or go back on a counter already accepted on that
// channel are refused: the TCP connection is closed without an ack, the datagram
// dropped, and the refusal recorded.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/firmware_ota.hpp"
#include "devsim/model/controller_model.hpp"
#include "lan_client/keys.hpp"
#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

namespace zelvo::devsim {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct LanControllerOptions {
  lan_client::Key key{};
  std::string bind_address = "127.0.0.1";
  std::uint16_t tcp_port = 0;        // 0: any free port
  std::uint16_t udp_port = 0;        // live output
  std::uint16_t provision_port = 0;  // plaintext provisioning
  std::string serial = "SIM0001";
  bool has_motor = false;
  std::size_t outputs = 8;
  // The firmware whose files the LAN side reads and writes; share it with a
  // Bluetooth controller standing for the same device. One of its own when
  // not given.
  std::shared_ptr<ControllerModel> shared_model{};
  // Timing of an update from a URL (ota_begin_url).
  FirmwareOtaOptions ota{};
  // The key now, for a controller whose key changes (one set over Bluetooth):
  // asked for every frame; `key` when not given.
  std::function<lan_client::Key()> key_source{};
  // Called after every request the lane answered, outside the controller's
  // lock (a keeper of the controller's files writes them then).
  std::function<void()> after_request{};
  // Serve one lane connection at a time, as a controller with a single
  // connection slot does: a second connection waits in the listen backlog,
  // unanswered, until the first is closed.
  bool one_connection_at_a_time = false;
};

// Misbehaviour a test can switch on; all off by default.
struct LanFaults {
  Clock::duration ack_delay{};       // before every TCP ack
  bool silent = false;               // take requests, never answer
  bool ota_stays_active = false;     // ota_status says an update runs, whatever the update does
  std::optional<std::string> silent_on;  // take requests of this command, never answer them
  bool close_without_ack = false;    // take a request, then close the connection
  bool tamper_ack = false;           // flip one ciphertext bit of every ack
  bool ack_with_other_key = false;   // seal acks under a different key
  bool begin_without_xfer = false;   // write_file_begin answers ok without "xfer"
  std::optional<Json> ack_id;        // the id every ack carries instead of the request's (null: none)
  std::optional<Json> chunk_max;     // "chunk_max" in the begin ack's data (absent: none)
  std::optional<std::size_t> reject_chunk;  // refuse write_file_chunk with this seq
  bool report_other_md5 = false;     // write_file_end reports an MD5 that is not the file's
  bool provision_silent = false;     // read the line, never answer
  bool provision_close = false;      // read the line, close without a word
  bool provision_no_line_feed = false;  // answer, but close instead of ending the line
  std::optional<std::string> provision_reply;  // this text in place of the JSON reply
};

class LanController {
 public:
  struct Request {
    std::string command;
    Json args;
    std::string id;
    std::uint64_t counter = 0;
    std::size_t connection = 0;  // index into connections()
  };
  struct Connection {
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
  };
  struct Datagram {
    std::string output;
    bool on = false;
    std::uint64_t counter = 0;
    Clock::time_point at;
  };
  struct Refusal {
    std::string channel;  // "tcp" or "udp"
    std::string reason;   // the open failure's text, or "replay"
  };

  LanController(asio::any_io_executor executor, LanControllerOptions options);
  // Stops it; the executor's runtime must still be running.
  ~LanController();
  LanController(const LanController&) = delete;
  LanController& operator=(const LanController&) = delete;

  // Binds the three ports and starts serving.
  Status start();
  // Closes every socket and waits until the controller has let go of them.
  void stop();

  std::uint16_t tcp_port() const;
  std::uint16_t udp_port() const;
  std::uint16_t provision_port() const;

  void set_faults(LanFaults faults);

  // Records a tripped output for the next status reports and amperage reads.
  void trip_output(std::size_t output, std::string code, double measured, double threshold, bool active);

  // The controller's status report now: {boot, up, fault_seq, show, faults}.
  std::string status_report() const;
  // Seals `payload` (the current report when absent) as a frame from the device
  // with its next counter and sends it to host:port. Answers the frame sent, so a
  // test can replay it with send_raw.
  Result<Bytes> send_status(const std::string& host, std::uint16_t port,
                            std::optional<std::string> payload = std::nullopt);
  Status send_raw(const std::string& host, std::uint16_t port, ByteView datagram) const;

  // What arrived so far.
  std::vector<Request> requests() const;
  std::vector<Connection> connections() const;
  std::size_t max_open_connections() const;
  std::vector<Datagram> datagrams() const;
  std::vector<Refusal> refusals() const;
  std::vector<std::string> provision_lines() const;  // without their line feeds
  // The files, by name without the leading "/".
  std::map<std::string, std::string> files() const;
  const std::shared_ptr<ControllerModel>& model() const;
  std::set<std::size_t> outputs_on() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::devsim
