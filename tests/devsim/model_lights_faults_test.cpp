// The controller model's output protection and lights, over both Bluetooth
// roads: what the Manual Testing screen sends and reads back.

#include "devsim/model/controller_model.hpp"

#include <gtest/gtest.h>

namespace zelvo::devsim {
namespace {

using Json = nlohmann::json;

// Three outputs, a LED and DMX: the amperage arrays below have three entries because of this list.
const char* kController = R"({"peripherals":{"outputs":[{"id":"1"},{"id":"2"},{"id":"3"}],"led":{"pin":5},"dmx":{"channels":512}}})";

class ModelTest : public ::testing::Test {
 protected:
  // Static, so the initializer of the model member can call it while the fixture is still being
  // built. Every test gets a fresh model from it.
  static ControllerModelOptions options() {
    ControllerModelOptions o;
    o.files = {{"/controller.json", kController}};
    return o;
  }
  ControllerModel model{options()};

  ModelReply send(const std::string& name, const std::string& argument = "", Road road = Road::secure) {
    return model.handle({name, argument, road});
  }
  // EXPECT is used because ASSERT cannot return from a function with a value. After a refusal the
  // parse still runs, and text that is not JSON throws and fails the test.
  Json json(const std::string& name, const std::string& argument = "", Road road = Road::secure) {
    auto reply = send(name, argument, road);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return Json::parse(reply.text);
  }
};

TEST_F(ModelTest, AmperageReadsCarryTheFaultReport) {
  ASSERT_TRUE(send("OUTPUT_ON", R"({"output":1})").ok);
  auto clean = json("GET_OUTPUT_AMPERAGE");
  // This array goes by position, while "outputs" carries ids, and the id "1" of the configuration
  // comes back as the number 1. Only the output switched on draws current.
  EXPECT_EQ(clean["amperage"], Json::parse("[0.42,0.0,0.0]"));
  EXPECT_EQ(clean["outputs"][0], Json::parse(R"({"id":1,"amps":0.42})"));
  EXPECT_EQ(clean["faults"], Json::array());
  EXPECT_GT(clean["up"].get<std::uint64_t>(), 0u);
  const auto boot = clean["boot"];

  // Two trips of the same output with the same code merge into one entry: the count goes to 2 and
  // the measured value is the later one, 4.5.
  model.trip_output(1, "OUTPUT_OVERCURRENT", 4.2, 3.0, true);
  model.trip_output(1, "OUTPUT_OVERCURRENT", 4.5, 3.0, true);
  auto tripped = json("GET_OUTPUT_AMPERAGE", "", Road::legacy);
  ASSERT_EQ(tripped["faults"].size(), 1u);
  EXPECT_EQ(tripped["faults"][0]["count"], 2);
  EXPECT_EQ(tripped["faults"][0]["measured"], 4.5);
  EXPECT_EQ(tripped["faults"][0]["active"], true);
  // The sequence number moves on with new trips while the boot value stays, so a reader can tell a
  // changed fault list from a restarted controller.
  EXPECT_GT(tripped["fault_seq"].get<int>(), clean["fault_seq"].get<int>());
  EXPECT_EQ(tripped["boot"], boot);
  // The controller cut the output itself.
  EXPECT_FALSE(model.outputs().outputs.at(1));
  EXPECT_EQ(tripped["amperage"][0], 0.0);
}

// Firmware may leave the uptime out of its reports (the members are optional):
// a test turns that on, and the boot stays in the report.
TEST_F(ModelTest, AReportLeavesItsUptimeOutWhenAsked) {
  EXPECT_TRUE(json("GET_OUTPUT_AMPERAGE").contains("up"));
  model.set_reports_uptime(false);
  const auto report = json("GET_OUTPUT_AMPERAGE");
  EXPECT_FALSE(report.contains("up")) << report.dump();
  // Without the uptime, the boot value is what still identifies the run, so it has to match the
  // model's own.
  EXPECT_EQ(report["boot"], model.boot());
  model.set_reports_uptime(true);
  EXPECT_TRUE(json("GET_OUTPUT_AMPERAGE").contains("up"));
}

TEST_F(ModelTest, AcknowledgingKeepsTheCountsAndResettingClearsThem) {
  model.trip_output(2, "OUTPUT_OPEN_CIRCUIT", 0.01, 0.05, true);
  ASSERT_TRUE(send("ACK_FAULTS", "", Road::legacy).ok);
  auto acked = json("GET_OUTPUT_AMPERAGE");
  // Acknowledging over one road is visible on the other, and it only ends the active state: the
  // entry and its count of 1 remain.
  EXPECT_EQ(acked["faults"][0]["active"], false);
  EXPECT_EQ(acked["faults"][0]["count"], 1);

  EXPECT_EQ(json("RESET_FAULT_COUNTS")["status"], "ok");
  auto reset = json("GET_OUTPUT_AMPERAGE");
  EXPECT_EQ(reset["faults"], Json::array());
  // A reset empties the list but does not rewind the sequence number. It moves forward, so the
  // clearing itself shows up as a change.
  EXPECT_GT(reset["fault_seq"].get<int>(), acked["fault_seq"].get<int>());
}

TEST_F(ModelTest, LedStripFollowsItsCommands) {
  EXPECT_EQ(json("GET_LED_STATE"), Json::parse(R"({"state":0,"pattern":0,"speed":1.0,"count":60,"max":300,"source":"builtin"})"));
  EXPECT_TRUE(send("LED_SET_STATE", R"({"state":2})", Road::legacy).ok);
  // Choosing a pattern also changes the state, from the 2 set just above to 1.
  EXPECT_EQ(json("LED_SET_PATTERN", R"({"pattern":4})")["state"], 1);
  // Faster and slower undo each other: 1.0 goes to 1.25 and back to exactly 1.0.
  EXPECT_EQ(json("LED_SPEED", R"({"direction":"faster"})")["speed"], 1.25);
  EXPECT_EQ(json("LED_SPEED", R"({"direction":"slower"})")["speed"], 1.0);
  EXPECT_EQ(json("LED_SET_COUNT", R"({"count":30})")["count"], 30);
  // Pixels count from zero, so 29 is the last one of a strip just cut to 30. Setting a pixel also
  // switches the source to "custom".
  EXPECT_EQ(json("LED_SET_PIXEL", R"({"index":29,"r":1,"g":2,"b":3})")["source"], "custom");
  EXPECT_EQ(model.led().pixels.at(29), (std::array<int, 3>{1, 2, 3}));

  auto solid = json("LED_ON", R"({"source":"solid","color":[255,0,0]})");
  EXPECT_EQ(solid["color"], Json::parse("[255,0,0]"));
  EXPECT_EQ(json("GET_LED_STATE", "", Road::legacy)["source"], "solid");
}

TEST_F(ModelTest, LedCommandsRefuseWhatTheStripCannotDo) {
  // Several cases sit just past an edge: a count of 0 or 301 against the maximum of 300, pixel 60
  // on the default strip of 60, and a colour value of 256. The last one gives a colour with two
  // parts where three are needed.
  for (const auto& [name, argument] : std::vector<std::pair<std::string, std::string>>{
           {"LED_SET_STATE", R"({"state":3})"},
           {"LED_SET_PATTERN", R"({"pattern":10})"},
           {"LED_SPEED", R"({"direction":"up"})"},
           {"LED_SET_COUNT", R"({"count":0})"},
           {"LED_SET_COUNT", R"({"count":301})"},
           {"LED_SET_PIXEL", R"({"index":60,"r":0,"g":0,"b":0})"},
           {"LED_SET_PIXEL", R"({"index":0,"r":256,"g":0,"b":0})"},
           {"LED_ON", R"({"source":"solid","color":[1,2]})"},
       }) {
    EXPECT_FALSE(send(name, argument).ok) << name << " " << argument;
  }
  // Comparing the whole state with a default one shows that no refused command left a partial
  // change behind.
  EXPECT_EQ(model.led(), ModelLed{});
}

TEST_F(ModelTest, DmxLiveTextsDriveTheFixture) {
  EXPECT_TRUE(send("DMX_DIM", "1:128", Road::legacy).ok);
  EXPECT_TRUE(send("DMX_COLOR", "1:10:20:30:40", Road::legacy).ok);
  // The fields after the fixture number are seconds, then rate: 0 and 33 here.
  EXPECT_TRUE(send("DMX_STROBE", "1:0:33:255:255:255:255", Road::legacy).ok);
  auto fixture = model.dmx().at(1);
  EXPECT_EQ(fixture.dimmer, 128);
  // The strobe command sent its own four values of 255, yet the fixture keeps the colour set
  // before it.
  EXPECT_EQ(fixture.rgbw, (std::array<int, 4>{10, 20, 30, 40}));
  EXPECT_TRUE(fixture.strobe);
  EXPECT_EQ(fixture.strobe_hz, 33);
  EXPECT_EQ(fixture.strobe_seconds, 0);

  EXPECT_TRUE(send("DMX_STROBE", "OFF", Road::legacy).ok);
  EXPECT_FALSE(model.dmx().at(1).strobe);
  // Strobing has to be started again, or the next command would have nothing to end and the check
  // would pass regardless.
  EXPECT_TRUE(send("DMX_STROBE", "1:5:12:1:2:3:4", Road::legacy).ok);
  EXPECT_TRUE(send("DMX_FX_OFF", "", Road::legacy).ok);
  EXPECT_FALSE(model.dmx().at(1).strobe);

  // In order: a level above 255, a missing level, a colour with three parts in place of four,
  // fixture 0 (numbering starts at 1), and a strobe without rate and colour.
  for (const auto& [name, argument] : std::vector<std::pair<std::string, std::string>>{
           {"DMX_DIM", "1:256"}, {"DMX_DIM", "1:"}, {"DMX_COLOR", "1:1:2:3"}, {"DMX_COLOR", "0:1:2:3:4"}, {"DMX_STROBE", "1:5"}}) {
    EXPECT_FALSE(send(name, argument, Road::legacy).ok) << name << ":" << argument;
  }
}

TEST_F(ModelTest, AmplifierModesOfTheManualControls) {
  for (const char* mode : {"BTL", "PBTL_LEFT", "PBTL_RIGHT"}) {
    EXPECT_TRUE(send("AMP_MODE", mode, Road::legacy).ok) << mode;
  }
  EXPECT_FALSE(send("AMP_MODE", "LOUD", Road::legacy).ok);
  // Both ends of the tone range are accepted, 15 and -15, and one step beyond is refused.
  EXPECT_TRUE(send("SET_BASS", "15", Road::legacy).ok);
  EXPECT_TRUE(send("SET_TREBLE", "-15", Road::legacy).ok);
  EXPECT_FALSE(send("SET_TREBLE", "16", Road::legacy).ok);
}

}  // namespace
}  // namespace zelvo::devsim
