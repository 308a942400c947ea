// The controller model's motor driver: what the Manual Testing motor panels and
// the Show Editor's dial recording send, and what they read back.

#include "devsim/model/controller_model.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelvo::devsim {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The type of output 2 is what gives this controller a motor when the options do not decide it.
const char* kMotorController = R"({"peripherals":{"outputs":[{"id":"1"},{"id":"2","type":"motor"}]}})";

ControllerModelOptions with_motor(std::chrono::milliseconds keepalive = 1500ms) {
  ControllerModelOptions o;
  o.files = {{"/controller.json", kMotorController}};
  o.motor_keepalive = keepalive;
  return o;
}

// Holds the model and sends over the secure road. It has no constructor, so the tests build the
// model straight into the braces.
struct Motor {
  ControllerModel model;
  ModelReply send(const std::string& name, const std::string& argument = "") { return model.handle({name, argument, Road::secure}); }
  // Asking for the status is not passive: with the motor over its limit, each call is a look at
  // the driver that can count as a trip. An extra call in a test can therefore change its result.
  Json status() {
    auto reply = send("MOTOR_GET_STATUS");
    EXPECT_TRUE(reply.ok) << reply.text;
    return Json::parse(reply.text);
  }
};

TEST(ModelMotor, PresenceFollowsTheOptionElseControllerJson) {
  Motor plain{ControllerModel(ControllerModelOptions{})};
  // The refusal is plain text and not JSON, so it is read through send() and not status().
  EXPECT_EQ(plain.send("MOTOR_GET_STATUS").text, "no_motor");
  EXPECT_FALSE(plain.send("MOTOR_SET_ENABLE", R"({"enable":true})").ok);

  ControllerModelOptions modules;
  // The modules entry is enough without a motor output, and its value may be the string "true".
  modules.files = {{"/controller.json", R"({"peripherals":{"outputs":[]},"modules":{"motor":"true"}})"}};
  EXPECT_TRUE(ControllerModel(modules).handle({"MOTOR_GET_STATUS", "", Road::legacy}).ok);

  auto forced_off = with_motor();
  // The option wins over controller.json, which does list a motor here.
  forced_off.motor = false;
  EXPECT_FALSE(ControllerModel(forced_off).handle({"MOTOR_GET_STATUS", "", Road::legacy}).ok);

  Motor motor{ControllerModel(with_motor())};
  const auto info = Json::parse(motor.send("GET_BUILD_INFO").text);
  EXPECT_EQ(info["caps"]["motor"], true);
}

TEST(ModelMotor, StatusReportsWhatWasSetAndTheDialDrivesInDialMode) {
  Motor m{ControllerModel(with_motor())};
  EXPECT_EQ(m.status(), Json::parse(R"({"enabled":false,"speed":0,"direction":"forward","fault":false,"pot_mode":false,
    "pot_mv":1650,"amps":0.0,"amp_limit":0.0,"fault_latched":false,"debounce_ms":200,"max_trips":6,"trip_mode":"window",
    "window_ms":10000})"));
  ASSERT_TRUE(m.send("MOTOR_SET_ENABLE", R"({"enable":true})").ok);
  ASSERT_TRUE(m.send("MOTOR_SET_SPEED", R"({"speed":140})").ok);
  ASSERT_TRUE(m.send("MOTOR_SET_DIRECTION", R"({"direction":"reverse"})").ok);
  auto running = m.status();
  // 140 is not refused but held at 100.
  EXPECT_EQ(running["speed"], 100);
  EXPECT_EQ(running["direction"], "reverse");
  // The simulated current follows the speed at 0.02 A per step: 100 gives 2.0 A, and later tests
  // rely on 50 giving 1.0 A and 90 giving 1.8 A.
  EXPECT_EQ(running["amps"], 2.0);

  ASSERT_TRUE(m.send("MOTOR_SET_POT_MODE", R"({"enable":true})").ok);
  m.model.set_motor_dial(825);
  // In dial mode the dial replaces the speed set by command: 825 reads as 25, although 100 was set
  // before.
  EXPECT_EQ(m.status()["speed"], 25);
  EXPECT_EQ(m.status()["pot_mode"], true);

  // Bad arguments are refused and change nothing.
  EXPECT_FALSE(m.send("MOTOR_SET_DIRECTION", R"({"direction":"up"})").ok);
  EXPECT_FALSE(m.send("MOTOR_SET_ENABLE", R"({"enable":"yes"})").ok);
  EXPECT_FALSE(m.send("MOTOR_SET_AMP_LIMIT", R"({"limit_a":-1})").ok);
  EXPECT_EQ(m.status()["direction"], "reverse");

  ASSERT_TRUE(m.send("STOP_ALL").ok);
  EXPECT_EQ(m.status()["enabled"], false);
}

TEST(ModelMotor, OverloadTripsAfterTheResponseTimeAndLatchesAfterTheCount) {
  Motor m{ControllerModel(with_motor())};
  // With a response time of 0 the first look over 1.5 A already trips, and the second trip reaches
  // the count of 2. The window of 0 has no effect in count mode.
  ASSERT_TRUE(m.send("MOTOR_SET_AMP_LIMIT", R"({"limit_a":1.5,"debounce_ms":0,"max_trips":2,"trip_mode":"count","window_ms":0})").ok);
  ASSERT_TRUE(m.send("MOTOR_SET_ENABLE", R"({"enable":true})").ok);
  ASSERT_TRUE(m.send("MOTOR_SET_SPEED", R"({"speed":50})").ok);  // 1.0 A: under the limit
  EXPECT_EQ(m.status()["fault"], false);

  // 1.8 A: every look at the driver past the response time is one more trip.
  auto first = Json::parse(m.send("MOTOR_SET_SPEED", R"({"speed":90})").text);
  // The reply to the speed command is itself the first look, so it reports trip one of two. The
  // status call below is the second and latches.
  EXPECT_EQ(first["fault"], true);
  EXPECT_EQ(first["fault_latched"], false);
  EXPECT_EQ(first["amps"], 1.8);
  auto second = m.status();
  EXPECT_EQ(second["fault_latched"], true);
  EXPECT_EQ(second["amps"], 0.0) << "a latched driver cuts the output";
  EXPECT_EQ(m.status()["fault_latched"], true) << "the latch holds until re-enabled";

  // Re-enable clears the latch and the count; slowed down, it runs clean.
  ASSERT_TRUE(m.send("MOTOR_SET_SPEED", R"({"speed":50})").ok);
  // The speed was lowered first because this reply looks at the driver too: still at 1.8 A, it
  // would report a new trip.
  const auto reenabled = Json::parse(m.send("MOTOR_SET_ENABLE", R"({"enable":true})").text);
  EXPECT_EQ(reenabled["fault"], false);
  EXPECT_EQ(reenabled["fault_latched"], false);
  EXPECT_EQ(reenabled["amps"], 1.0);

  // A long response time: over the limit, but not yet for long enough.
  ASSERT_TRUE(m.send("MOTOR_SET_AMP_LIMIT", R"({"debounce_ms":60000})").ok);
  // Only the response time was sent, so the limit of 1.5 A still stands. Speed 100 draws 2.0 A,
  // but nowhere near 60000 ms have passed.
  ASSERT_TRUE(m.send("MOTOR_SET_SPEED", R"({"speed":100})").ok);
  EXPECT_EQ(m.status()["fault"], false);
}

TEST(ModelMotor, WindowModeCountsOnlyTheTripsWithinTheWindow) {
  // With a window of 0 each earlier trip has expired by the next look, so the count never reaches
  // 3. With 60000 ms they all still count and the driver latches.
  for (const auto& [window, latches] : {std::pair{0, false}, std::pair{60000, true}}) {
    Motor m{ControllerModel(with_motor())};
    const Json limit = {{"limit_a", 0.5}, {"debounce_ms", 0}, {"max_trips", 3}, {"trip_mode", "window"}, {"window_ms", window}};
    ASSERT_TRUE(m.send("MOTOR_SET_AMP_LIMIT", limit.dump()).ok);
    ASSERT_TRUE(m.send("MOTOR_SET_ENABLE", R"({"enable":true})").ok);
    ASSERT_TRUE(m.send("MOTOR_SET_SPEED", R"({"speed":100})").ok);
    for (int i = 0; i < 4; ++i) {
      // The pause makes the clock move between looks, without which trips could share one instant
      // and fall inside even a window of 0.
      std::this_thread::sleep_for(1ms);
      m.status();
    }
    // Latched or not, the fault is reported, because the motor is still set to run over its limit.
    EXPECT_EQ(m.status()["fault"], true) << "window " << window;
    EXPECT_EQ(m.status()["fault_latched"], latches) << "window " << window;
  }
}

TEST(ModelMotor, LanRunStopsByItselfWithoutKeepAlive) {
  Motor m{ControllerModel(with_motor(20ms))};
  ASSERT_TRUE(m.send("MOTOR_CONTROL", R"({"action":"run","speed":60,"direction":"reverse"})").ok);
  auto running = m.status();
  EXPECT_EQ(running["enabled"], true);
  EXPECT_EQ(running["speed"], 60);
  EXPECT_EQ(running["direction"], "reverse");

  // Twice the keep-alive of 20 ms, with no command in between to renew the run.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(m.status()["enabled"], false);
  EXPECT_FALSE(m.model.motor().enabled);

  // A motor enabled over Bluetooth is not held by the keep-alive.
  ASSERT_TRUE(m.send("MOTOR_CONTROL", R"({"action":"run","speed":60})").ok);
  // Enabling takes over the run started just before it, so the same 40 ms wait no longer stops the
  // motor.
  ASSERT_TRUE(m.send("MOTOR_SET_ENABLE", R"({"enable":true})").ok);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(m.status()["enabled"], true);

  // An explicit stop also ends a motor that was enabled by the other command.
  ASSERT_TRUE(m.send("MOTOR_CONTROL", R"({"action":"stop"})").ok);
  EXPECT_EQ(m.status()["enabled"], false);
  EXPECT_FALSE(m.send("MOTOR_CONTROL", R"({"action":"spin"})").ok);
}

}  // namespace
}  // namespace zelvo::devsim
