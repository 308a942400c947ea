#pragma once

// Sending command texts to the simulated controllers with short limits.

#include <chrono>
#include <string>

#include "device_service/rejections.hpp"
#include "device_service/send_command.hpp"
#include "link_fixture.hpp"

namespace zelvo::device_service::test {

// Short enough for the cases that wait them out, long enough that a loaded
// machine does not run them out on a healthy exchange.
inline Limits send_limits() {
  using std::chrono::milliseconds;
  Limits l = short_limits();
  l.secure_reply = milliseconds(800);
  l.secure_write = milliseconds(800);
  l.legacy_write = milliseconds(500);
  l.legacy_stage_ack = milliseconds(500);
  l.legacy_ack_poll = milliseconds(1);
  return l;
}

class SendTest : public LinkTest {
 protected:
  DeviceService start_sending() { return start(send_limits()); }

  Result<BleScanSnapshot> send(const DeviceService& s, std::string text, std::string id = kId) {
    return run(rt, send_ble_command(s, std::move(id), std::move(text)));
  }

  static const BleDeviceSession& session_of(const BleScanSnapshot& snap, const std::string& id = kId) {
    static const BleDeviceSession none{};
    const auto* found = session_in(snap, id);
    EXPECT_NE(found, nullptr) << "no session for " << id;
    return found ? *found : none;
  }

  // A JSON object of exactly `size` bytes.
  static std::string json_of_size(std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }
};

}  // namespace zelvo::device_service::test
