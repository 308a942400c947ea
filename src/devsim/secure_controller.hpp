#pragma once

// A controller that speaks the secure binary protocol: DeviceInfo (CBOR) on an
// open read, ChannelOpen on SecureChannel, Enroll and Prove on Auth, Session::Start
// on Session and sealed requests on Command, answered with one or more reply
// frames. Enrollment keys outlive a link, as the firmware keeps them in flash;
// the channel, the authorisation and the session belong to one link.

#include "devsim/secure_channel_peer.hpp"
#include "platform/ble/sim_central.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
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
};

// Faults, changeable at any time.
struct SecureFaults {
  bool silent = false;                      // requests on Command are never answered
  std::optional<std::uint8_t> result_code;  // every Command reply carries this result
  bool wrong_opcode = false;                // Command replies carry the opcode + 1
};

class SecureController final : public platform::ble::SimPeripheralModel {
 public:
  explicit SecureController(SecureControllerOptions options = {});

  void set_faults(SecureFaults faults);
  void set_pairing_mode(bool open);
  bool enrolled() const;

  // Sends a device event on the Event characteristic (sealed when this link holds
  // a channel): 6 cloud connected, 7 cloud disconnected, 10 update progress with
  // its text. False when no link is up.
  bool send_event(std::uint16_t id, std::string_view payload = {});

  platform::ble::PeripheralProperties advertisement() const override;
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
  };

  // Under mutex_: what the controller sends in answer to one write.
  Result<std::vector<Out>> handle_locked(const platform::ble::Uuid& characteristic, ByteView value);
  std::vector<Out> auth_locked(ByteView plain);
  std::vector<Out> session_locked(ByteView plain);
  std::vector<Out> command_locked(ByteView plain);
  // Seals `plain` for the characteristic when a channel is held.
  std::optional<Out> out_locked(std::string_view uuid, std::uint8_t aad, const Bytes& plain);

  const SecureControllerOptions options_;
  mutable std::mutex mutex_;  // guards the fields below
  SecureFaults faults_;
  bool pairing_mode_;
  std::optional<std::array<std::uint8_t, 32>> enrollment_key_;
  std::optional<SecureChannelPeer> peer_;  // this link's channel
  bool authorized_ = false;
  bool session_started_ = false;
  platform::ble::SimNotify notify_;
};

}  // namespace zelvo::devsim
