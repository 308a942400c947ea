#pragma once

// A controller that speaks the legacy text protocol: commands written as text to
// the command characteristic, replies as JSON text (one notification, several,
// or MessagePack) on the data characteristic and a status word on the status
// characteristic; a long job (OTA_BEGIN) reports progress before its reply, and
// staged uploads (BEGIN, CHUNK, END, CANCEL) acknowledge every stage with data
// and a status. Every other command goes to the controller model, so that a
// command's effect shows in later replies on any road.

#include "devsim/controller_faults.hpp"
#include "devsim/firmware_ota.hpp"
#include "devsim/model/controller_model.hpp"
#include "devsim/reply_queue.hpp"
#include "platform/ble/sim_central.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::devsim {

namespace legacy_gatt {
inline constexpr std::string_view service = "12345678-1234-1234-1234-123456789abc";
inline constexpr std::string_view command = "87654321-4321-4321-4321-cba987654321";
inline constexpr std::string_view data = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view status = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
}  // namespace legacy_gatt

struct LegacyControllerOptions {
  std::string name = "ZELVO-LEGACY";
  std::string model = "Brava Stage";
  std::string firmware = "2.4.1";
  std::string serial = "ZV-LEGACY";
  std::int16_t rssi = -58;
  bool advertise_service = true;
  std::uint8_t command_properties =
      platform::ble::property::write | platform::ble::property::write_without_response;
  // Bytes of reply per data notification; a reply longer than this is chunked.
  std::size_t chunk_size = 180;
  // Files on the controller at start, by path ("/show.json" is the show), and
  // media on its SD card with their sizes.
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> sd_files;
  // The firmware to answer from, when it is shared with another road (a LAN
  // controller of the same device); otherwise one is made from the members above.
  std::shared_ptr<ControllerModel> shared_model{};
  // Progress notifications ("status": "progress", then "downloading") that an
  // OTA_BEGIN sends before its final reply.
  std::size_t progress_steps = 2;
  // Timing of an update from a URL (OTA_BEGIN_URL).
  FirmwareOtaOptions ota{};
  // How long the controller takes to carry a command out before it answers;
  // zero answers inside the write.
  std::chrono::milliseconds reply_latency{0};
  // The networks in range of the controller's WiFi.
  WifiOptions wifi{};
};

// Faults, changeable at any time.
struct LegacyFaults {
  bool silent = false;          // commands are taken and never answered
  bool busy = false;            // every command is answered with the status BUSY
  bool msgpack_replies = false; // every data reply goes out MessagePack-encoded
  bool end_marker = false;      // a chunked reply is followed by an "END" data notification
  // A staged-upload stage is acknowledged status first, details after.
  bool status_before_data = false;
  // The staged-upload chunk with this index is answered ERROR and not stored.
  std::optional<std::size_t> refuse_chunk;
  // A staged upload's END is answered ERROR and the file not stored.
  bool refuse_end = false;
  // A reply that goes in pieces (a chunked one, or any MessagePack one) is cut
  // at these byte offsets of its text or its packed bytes, in place of the
  // pieces of chunk_size: a cut may fall inside a character or a value.
  std::vector<std::size_t> cut_at;
  // A command answered with data says OK before its data.
  bool ok_before_data = false;
  // The pieces of a chunked reply go this far apart (and its status after the
  // last), so that what the controller answers meanwhile lands inside it.
  std::chrono::milliseconds chunk_interval{0};
  // Faults for single commands, each used up by the next command it names.
  std::vector<CommandFault> once;
};

class LegacyController final : public platform::ble::SimPeripheralModel {
 public:
  explicit LegacyController(LegacyControllerOptions options = {});

  void set_faults(LegacyFaults faults);
  LegacyFaults faults() const;
  // How the controller drops its own link when it restarts.
  void set_link_dropper(LinkDropper drop);
  // The controller restarts now: what runs stops, the link drops, and it
  // comes back (in range at once) reporting a new boot. REBOOT does the same
  // just after its answer.
  void restart();

  std::string name() const;
  std::optional<std::string> show() const;
  std::map<std::string, std::string> files() const;
  // Every command text received, in order.
  std::vector<std::string> commands() const;
  const std::shared_ptr<ControllerModel>& model() const { return model_; }
  // Called after every write and disconnect, outside the controller's lock.
  void set_change_listener(std::function<void()> listener);

  platform::ble::PeripheralProperties advertisement() const override;
  std::optional<std::uint64_t> advertisement_revision() const override;
  std::vector<platform::ble::Service> services() const override;
  void on_connect(platform::ble::SimNotify notify) override;
  void on_disconnect() override;
  Status on_write(const platform::ble::Uuid& characteristic, ByteView value,
                  platform::ble::WriteType type) override;

 private:
  struct Reply;
  struct Upload {
    std::string command;
    std::string path;
    std::size_t size = 0;
    std::size_t next_chunk = 0;
    std::string content;
  };

  // Under mutex_: the notifications answering one command, and how much later
  // than usual they go.
  std::vector<Reply> handle_locked(const std::string& text, std::chrono::milliseconds& later);
  // What a restart loses of this link, and the link itself.
  void restart_link();
  std::vector<Reply> staged_locked(const std::string& word, std::string_view rest);
  std::vector<Reply> data_reply_locked(const std::string& word, const std::string& json_text, bool msgpack) const;
  std::vector<Reply> progress_locked(std::string_view rest);

  const LegacyControllerOptions options_;
  // Held by a write from taking its command to sending (or queueing) its
  // answer; taken before mutex_.
  std::mutex answer_mutex_;
  mutable std::mutex mutex_;  // guards the fields below
  // Only the name of the advertisement ever changes; the revision moves when
  // it is found changed, whichever command changed it.
  mutable std::string advertised_name_;
  mutable std::uint64_t advertisement_revision_ = 0;
  LegacyFaults faults_;
  const std::shared_ptr<ControllerModel> model_;
  bool msgpack_format_ = false;  // SET_PROTOCOL_FORMAT:msgpack
  std::vector<std::string> commands_;
  std::function<void()> on_change_;
  std::optional<Upload> upload_;
  platform::ble::SimNotify notify_;
  LinkDropper drop_link_;
  bool reboot_asked_ = false;  // by the command being handled
  // With a reply latency from the start; otherwise made when a fault first
  // delays or paces an answer.
  std::unique_ptr<ReplyQueue> replies_;
  // Last: destroyed first. This controller has no event characteristic, so an
  // update from a URL shows only in the version it reports afterwards.
  std::unique_ptr<FirmwareOta> ota_;
};

}  // namespace zelvo::devsim
