// Hands a run of datagrams to the status listener's reader, registered for two
// controllers (a at 10.0.0.1, b at 10.0.0.2). Each record of the input is a
// form byte and a length byte, then that many bytes:
//   form % 4 == 0: a datagram as received, from 10.0.0.{1, 2, 9} by form / 4 % 3;
//   otherwise:     a counter (8 bytes, little-endian) and a report text, sealed
//                  here with the key of a, b or an unregistered controller
//                  (form % 4 = 1, 2, 3) and sent from that controller's own
//                  address, 10.0.0.9 or the other registered controller's
//                  address (form / 4 % 3 = 0, 1, 2).
// Only reports sealed by a registered controller reach the page, as its
// device's event with exactly the sealed text; one does exactly when its
// counter is above every counter accepted from that controller before and its
// text is UTF-8. Nothing else (a forged, stale or unregistered frame) does,
// but the one word that a registered controller's replay was refused.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_client/frame.hpp"
#include "lan_client/status_state.hpp"
#include "platform/common/bytes.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/log/log.hpp"

namespace {

namespace lan = zelvo::lan_client;
namespace shell = zelvo::platform::shell;
using zelvo::ByteView;
using zelvo::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Emitted {
  std::string event;
  shell::Json payload;
};

class RecordingApp final : public shell::AppHandle {
 public:
  zelvo::Status emit(std::string_view event, const shell::Json& payload) override {
    emitted.push_back({std::string(event), payload});
    return {};
  }
  zelvo::Result<std::filesystem::path> app_data_dir() const override { return zelvo::fail("no data directory"); }
  zelvo::Result<std::filesystem::path> resource_dir() const override { return zelvo::fail("no resources"); }
  void run_on_main(std::function<void()> job) override { job(); }

  std::vector<Emitted> emitted;
};

lan::Key key_of(std::uint8_t seed) {
  lan::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

struct Controller {
  std::string device_id;
  std::string ip;
  lan::Key key;
  bool registered;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader's warnings would be most of the run's work.
  static const bool quiet = (zelvo::platform::log::set_sink([](auto, auto) {}), true);
  (void)quiet;
  const Controller controllers[] = {{"dev-a", "10.0.0.1", key_of(1), true},
                                    {"dev-b", "10.0.0.2", key_of(2), true},
                                    {"dev-x", "10.0.0.3", key_of(3), false}};
  const std::string addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.9"};

  lan::StatusListener::State state(lan::StatusListener::Options{});
  for (const Controller& c : controllers) {
    if (!c.registered) continue;
    state.devices.push_back({c.device_id, c.key});
    state.bindings[c.ip] = c.device_id;
  }
  auto app = std::make_shared<RecordingApp>();
  std::map<std::string, std::uint64_t> accepted;  // device id → highest counter taken

  std::size_t p = 0;
  while (size - p >= 2) {
    const std::uint8_t form = data[p];
    const std::size_t length = std::min<std::size_t>(data[p + 1], size - p - 2);
    const ByteView body(data + p + 2, length);
    p += 2 + length;
    const std::size_t before = app->emitted.size();

    if (form % 4 == 0) {
      state.receive(app, addresses[form / 4 % 3], body);
      check(app->emitted.size() == before);
      continue;
    }
    if (body.size() < 8) continue;
    std::uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) counter = counter << 8 | body[i];
    const ByteView text = body.subspan(8);
    const Controller& from = controllers[form % 4 - 1];
    auto frame = lan::seal_frame(from.key, lan::Direction::device_to_app, counter, text);
    check(frame.has_value());
    const std::string own_or_other[] = {from.ip, "10.0.0.9", from.ip == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1"};
    state.receive(app, own_or_other[form / 4 % 3], *frame);

    bool taken = false;
    if (from.registered) {
      auto last = accepted.find(from.device_id);
      taken = last == accepted.end() || counter > last->second;
      if (taken) accepted[from.device_id] = counter;
    }
    const bool shown = taken && zelvo::platform::encoding::is_valid_utf8(text);
    // A refused replay may be said, once, for the registered controller that sent it.
    std::size_t refusals = 0;
    for (std::size_t i = before; i < app->emitted.size(); ++i) {
      const Emitted& e = app->emitted[i];
      if (e.event != lan::kLanStatusRefusedEvent) continue;
      check(from.registered && !taken);
      check(e.payload.at("deviceId") == from.device_id);
      ++refusals;
    }
    check(refusals <= 1);
    check(app->emitted.size() == before + refusals + (shown ? 1 : 0));
    if (shown) {
      const Emitted& e = app->emitted.back();
      check(e.event == lan::kLanStatusEvent);
      check(e.payload.at("deviceId") == from.device_id);
      check(e.payload.at("payload") == std::string(zelvo::as_text(text)));
    }
  }
  return 0;
}
