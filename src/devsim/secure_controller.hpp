#pragma once

// A controller that speaks the secure binary protocol: DeviceInfo (CBOR) on an
// open read, ChannelOpen on SecureChannel, Enroll and Prove on Auth, Session::Start
// on Session, sealed requests on Command answered with one or more reply frames,
// staged uploads (begin, chunks, end, cancel) of the four upload families, DMX
// real-time frames, and Reset on DeviceMgmt. Enrollment keys, files and settings
// outlive a link, as the firmware keeps them in flash; the channel, the
// authorisation, the session and a half-sent upload belong to one link.

#include "adoption/framing/frame.hpp"
#include "devsim/controller_faults.hpp"
#include "devsim/model/controller_model.hpp"
#include "devsim/reply_queue.hpp"
#include "devsim/firmware_ota.hpp"
#include "devsim/secure_channel_peer.hpp"
#include "platform/ble/sim_central.hpp"

#include <array>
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

namespace secure_gatt {
inline constexpr std::string_view service = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00";
inline constexpr std::string_view device_info = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b01";
inline constexpr std::string_view session = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b03";
inline constexpr std::string_view command = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b04";
inline constexpr std::string_view event = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b05";
inline constexpr std::string_view device_mgmt = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b06";
inline constexpr std::string_view auth = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b09";
inline constexpr std::string_view secure_channel = "6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b0a";
}  // namespace secure_gatt

struct SecureControllerOptions {
  std::string name = "ZELVO-SECURE";
  std::string model = "Brava Stage";
  std::string hw_rev = "B";
  std::string fw_ver = "3.1.0";
  std::string serial = "ZV-000123";
  std::uint8_t auth_model = 3;  // pairing generation
  std::int16_t rssi = -52;
  bool pairing_mode = true;  // Enroll hands out a key
  // Bytes of reply payload per reply frame; a longer reply spans several frames.
  std::size_t reply_chunk = 160;
  // Every request on Command is answered this long after it was written, as
  // by a controller busy with its files; a single request's own latency
  // (SecureFaults::once) comes on top.
  std::chrono::milliseconds reply_latency{0};
  // Enrollments the controller can hold; Enroll beyond them answers EnrollStoreFull.
  std::size_t enrollment_slots = 4;
  // Keys enrolled before the simulation starts (as if paired earlier).
  std::vector<std::array<std::uint8_t, 32>> enrollment_keys;
  // Serve Session::Start and Command frames sent in the clear on a link without
  // a channel, as a controller whose data plane is not locked does. Otherwise
  // such frames are answered ChannelRequired.
  bool open_data_plane = false;
  // Files on the controller at start, by path ("/show.json" is the show), and
  // media on its SD card with their sizes.
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> sd_files;
  std::string hw_variant = "zelvo-brava";
  // The firmware to answer from, when it is shared with another road (a LAN
  // controller of the same device); otherwise one is made from the members above.
  std::shared_ptr<ControllerModel> shared_model{};
  // The networks in range of the controller's WiFi.
  WifiOptions wifi{};
  // Timing of an update from a URL.
  FirmwareOtaOptions ota{};
  // Kept from an earlier run, as flash keeps them: the WiFi configuration it
  // rejoins at start, and the LAN key SET_LAN_KEY gave it.
  std::optional<nlohmann::json> wifi_config{};
  std::optional<std::string> lan_key{};
};

// Faults, changeable at any time.
struct SecureFaults {
  bool silent = false;                      // requests on Command are never answered
  std::optional<std::uint8_t> result_code;  // every Command reply carries this result
  bool wrong_opcode = false;                // Command replies carry the opcode + 1
  bool silent_session = false;              // Session::Start is never answered
  bool silent_auth = false;                 // Enroll and Prove are never answered
  // ChannelOpen is refused with this result (no keys, no channel).
  std::optional<std::uint8_t> channel_open_result;
  // Session::Start is answered with this result (and starts no session unless 0).
  std::optional<std::uint8_t> session_result;
  // The staged-upload chunk with this sequence number is answered
  // ChunkSequenceError and not stored.
  std::optional<std::uint32_t> refuse_chunk;
  // Faults for single requests on Command, by command name, each used up by
  // the next request it names.
  std::vector<CommandFault> once;
};

// One frame the controller accepted on Command or DeviceMgmt, as it read it.
struct SecureFrame {
  platform::ble::Uuid characteristic;
  std::uint8_t op = 0;
  std::vector<adoption::framing::Tlv> tlvs;
  bool sealed = false;
  platform::ble::WriteType write_type = platform::ble::WriteType::with_response;

  const adoption::framing::Tlv* find(std::uint8_t tag) const;
};

// What the controller keeps in flash and what the commands set (name, files
// and outputs as its model holds them).
struct SecureControllerState {
  std::string name;
  std::map<std::string, std::string> files;     // SET_SHOW and SAVE_FILE uploads
  std::optional<std::string> show_path;          // the show SET_SHOW loaded last
  std::map<std::string, std::string> programs;   // PROG_UPLOAD
  std::map<std::string, std::string> firmware;   // OTA uploads, by target name
  std::optional<std::string> hardware_token;     // SET_HARDWARE_TOKEN
  std::optional<std::string> lan_key;            // SET_LAN_KEY, base64 as sent
  std::optional<std::uint64_t> iot_provisioning_ts;  // START_IOT_PROVISIONING
  std::optional<std::string> ota_url_request;    // OTA_BEGIN_URL body, JSON text
  std::map<std::uint32_t, bool> outputs;         // OUTPUT_ON / OUTPUT_OFF
  std::map<std::uint32_t, std::uint32_t> pwm_hz; // OUTPUT_PWM
  std::map<std::uint32_t, std::uint32_t> last_pulse_ms;  // OUTPUT_PULSE
  std::size_t enrollments = 0;
  std::size_t resets = 0;                        // Reset frames obeyed
};

// What the controller keeps across a restart of the application besides its
// model's name and files.
struct SecurePersistent {
  std::vector<std::array<std::uint8_t, 32>> enrollment_keys;
  bool pairing_mode = true;
  std::optional<nlohmann::json> wifi{};
  std::optional<std::string> lan_key{};
  bool operator==(const SecurePersistent&) const = default;
};

class SecureController final : public platform::ble::SimPeripheralModel {
 public:
  explicit SecureController(SecureControllerOptions options = {});

  void set_faults(SecureFaults faults);
  SecureFaults faults() const;
  // How the controller drops its own link when it restarts.
  void set_link_dropper(LinkDropper drop);
  // The controller restarts now: what runs stops, the link (with its channel
  // and session) drops, and it comes back reporting a new boot. REBOOT does
  // the same just after its answer.
  void restart();
  void set_pairing_mode(bool open);
  bool enrolled() const;
  // As a factory reset does: every enrollment is gone.
  void forget_enrollments();

  SecureControllerState state() const;
  SecurePersistent persistent() const;
  const std::shared_ptr<ControllerModel>& model() const { return model_; }
  // Called after every write and disconnect, outside the controller's lock.
  void set_change_listener(std::function<void()> listener);
  // Every frame accepted on Command and DeviceMgmt, in order of arrival.
  std::vector<SecureFrame> received() const;
  // The DMX real-time frames among them.
  std::vector<SecureFrame> dmx_frames() const;

  // Sends a device event on the Event characteristic (sealed when this link holds
  // a channel): 6 cloud connected, 7 cloud disconnected, 10 update progress with
  // its text. False when no link is up.
  bool send_event(std::uint16_t id, std::string_view payload = {});

  platform::ble::PeripheralProperties advertisement() const override;
  std::optional<std::uint64_t> advertisement_revision() const override;
  std::vector<platform::ble::Service> services() const override;
  void on_connect(platform::ble::SimNotify notify) override;
  void on_disconnect() override;
  Result<Bytes> on_read(const platform::ble::Uuid& characteristic) override;
  Status on_write(const platform::ble::Uuid& characteristic, ByteView value,
                  platform::ble::WriteType type) override;

 private:
  struct Out {
    platform::ble::Uuid uuid;
    Bytes value;
    // Set while a late answer is made: `value` is still the plain frame, sealed
    // with this associated data only when it goes out, as a controller seals
    // what it sends when it sends it (an answer overtaken by a later one must
    // carry the later counter, or the central takes it for a replay).
    std::optional<std::uint8_t> seal_with{};
  };

  // Under mutex_: what the controller sends in answer to one write.
  Result<std::vector<Out>> handle_locked(const platform::ble::Uuid& characteristic, ByteView value,
                                         platform::ble::WriteType type);
  std::vector<Out> auth_locked(ByteView plain);
  std::vector<Out> session_locked(ByteView plain);
  std::vector<Out> command_locked(ByteView plain, bool sealed, platform::ble::WriteType type);
  std::vector<Out> device_mgmt_locked(ByteView plain, bool sealed, platform::ble::WriteType type);
  struct Answer;
  Answer request_locked(const adoption::framing::DecodedFrame& frame);
  Answer staged_locked(const adoption::framing::DecodedFrame& frame);
  // The reply frames of one answer on Command.
  std::vector<Out> reply_frames_locked(std::uint8_t op, const Answer& answer);
  // Seals `plain` for the characteristic when a channel is held.
  std::optional<Out> out_locked(std::string_view uuid, std::uint8_t aad, const Bytes& plain);
  // Outside mutex_.
  void drop_own_link();
  // Requests on Command and DeviceMgmt are served: a proven channel, or no
  // channel on an open data plane.
  bool data_plane_open_locked() const;

  struct Upload {
    std::uint8_t family_begin = 0;  // the begin opcode names the family
    std::string path;
    std::uint32_t total = 0;
    std::optional<Bytes> sha256;
    std::uint32_t next_seq = 0;
    std::string data;
  };

  const SecureControllerOptions options_;
  const std::shared_ptr<ControllerModel> model_;
  // Held from sealing a frame until it has gone out: the link's counter only
  // grows, so a frame overtaken by a later-sealed one (an update's first event
  // beside the start's answer) would be dropped as a replay. Recursive: a
  // notify may hand the next write straight back to this controller.
  std::recursive_mutex send_mutex_;
  mutable std::mutex mutex_;  // guards the fields below
  // Only the name of the advertisement ever changes; the revision moves when
  // it is found changed, whichever command changed it.
  mutable std::string advertised_name_;
  mutable std::uint64_t advertisement_revision_ = 0;
  SecureFaults faults_;
  bool pairing_mode_;
  std::vector<std::array<std::uint8_t, 32>> enrollment_keys_;
  SecureControllerState state_;
  std::vector<SecureFrame> received_;
  std::optional<SecureChannelPeer> peer_;  // this link's channel
  bool authorized_ = false;
  bool session_started_ = false;
  std::optional<Upload> upload_;  // this link's staged upload
  platform::ble::SimNotify notify_;
  std::function<void()> on_change_;
  LinkDropper drop_link_;
  // Set while one write is handled: its answer goes this much later, and a
  // REBOOT it carried drops the link after it.
  std::chrono::milliseconds later_{0};
  bool reboot_asked_ = false;
  std::unique_ptr<ReplyQueue> replies_;  // made when an answer is first delayed
  // Last: destroyed first, so an update still reporting finds the rest in place.
  std::unique_ptr<FirmwareOta> ota_;
};

}  // namespace zelvo::devsim
