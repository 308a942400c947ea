// What simulated controllers started from a description file keep across a
// restart of the application, and what they do with a state file they cannot use.

#include "devsim/sim_state.hpp"

#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "devsim/sim_devices.hpp"
#include "platform/encoding/hex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An enrollment key as the description takes it, 64 hexadecimal digits for 32 bytes. It is later
// compared as text with the output of hex_encode, so the case of the letters matters.
const std::string kKey(64, 'a');

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so its absence
// shows up in the caller's parse rather than here.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives a test its own directory with a description in it; the state, record and outputs files
// appear beside it, named after it: controllers.json leads to controllers.state.json. A restart is
// played by building a new SimCentral and calling start again on the same directory.
class SimStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running at the same time do
    // not share files.
    dir = fs::temp_directory_path() /
          ("zelvo-sim-state-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run may have left; an old state file would otherwise take
    // precedence over the description.
    fs::remove_all(dir);
    fs::create_directories(dir);
    description = dir / "controllers.json";
    // The temporary stream is closed at the end of the statement, so the description is complete
    // on disk before start reads it.
    std::ofstream(description) << R"([
      {"kind": "legacy", "id": "leg", "name": "ZELVO-4F2A", "files": {"/show.json": {"shows": []}}},
      {"kind": "secure", "id": "sec", "name": "ZELVO-5C1D", "pairingMode": true,
       "enrollmentKeys": [")" + kKey + R"("], "files": {"/system.json": {"serial": "ZV-1"}}}])";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The application starting: a fresh radio with the described controllers.
  std::vector<SimDevice> start(ble::SimCentral& central) {
    auto added = add_sim_devices_from_file(description, central);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty vector returned. The at() calls below then throw instead of reading past
    // the end.
    EXPECT_TRUE(added) << added.error();
    return added ? std::move(*added) : std::vector<SimDevice>{};
  }
  // Relies on "leg" coming first in the description and "sec" second; the result is null if the
  // device is of the other kind.
  static std::shared_ptr<LegacyController> legacy_of(const std::vector<SimDevice>& d) {
    return std::dynamic_pointer_cast<LegacyController>(d.at(0).model);
  }
  static std::shared_ptr<SecureController> secure_of(const std::vector<SimDevice>& d) {
    return std::dynamic_pointer_cast<SecureController>(d.at(1).model);
  }

  fs::path dir;
  fs::path description;
};

TEST_F(SimStateTest, NameFilesAndEnrollmentsSurviveARestart) {
  {
    // The scope ends the first run: its central and controllers are destroyed before the second
    // start, which has to get its values from the files.
    ble::SimCentral central;
    ::testing::internal::CaptureStderr();
    auto devices = start(central);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("no state file"));
    auto legacy = legacy_of(devices);
    // A command written to the controller saves what it changed.
    ASSERT_TRUE(legacy->on_write(ble::Uuid(legacy_gatt::command), as_bytes("SET_NAME:Porch"),
                                 ble::WriteType::with_response));
    // The path ends at the colon after it; the rest, further colons included, is the content. Here
    // /trigger1.json receives {"triggers":[]}.
    ASSERT_TRUE(legacy->on_write(ble::Uuid(legacy_gatt::command),
                                 as_bytes(R"(SAVE_FILE:/trigger1.json:{"triggers":[]})"),
                                 ble::WriteType::with_response));
    auto secure = secure_of(devices);
    // These changes are made on the controller directly, not by a written command, so they must
    // come before the on_disconnect that saves them.
    secure->model()->erase_file("/system.json");
    secure->forget_enrollments();
    secure->set_pairing_mode(false);
    secure->on_disconnect();  // a link ending saves too
  }
  const auto state_file = dir / "controllers.state.json";
  ASSERT_TRUE(fs::exists(state_file));
  struct stat st{};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the enrollment keys are the owner's alone";

  ble::SimCentral central;
  ::testing::internal::CaptureStderr();
  auto devices = start(central);
  // Silence means the state file was both found and accepted, since either problem is reported on
  // stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto legacy = legacy_of(devices);
  EXPECT_EQ(legacy->name(), "Porch");
  EXPECT_EQ(legacy->model()->file("/trigger1.json"), R"({"triggers":[]})");
  EXPECT_EQ(legacy->show(), R"({"shows":[]})");
  auto secure = secure_of(devices);
  // The description still lists a key, pairing mode and /system.json. Their absence shows that
  // saved state replaces the described values instead of being merged with them.
  EXPECT_FALSE(secure->enrolled());
  EXPECT_FALSE(secure->persistent().pairing_mode);
  EXPECT_TRUE(secure->model()->files().empty()) << "a deleted file stays deleted";
}

TEST_F(SimStateTest, EnrollmentKeysComeBackAsTheyWere) {
  {
    ble::SimCentral central;
    auto devices = start(central);
    secure_of(devices)->on_disconnect();
  }
  ble::SimCentral central;
  auto devices = start(central);
  const auto keys = secure_of(devices)->persistent().enrollment_keys;
  // Fatal, because keys[0] below must not be reached with an empty list.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(platform::encoding::hex_encode(keys[0]), kKey);
}

TEST_F(SimStateTest, TheWifiJoinAndTheLanKeyComeBackAsFlashKeepsThem) {
  const std::string lan_key = "bGFuLWtleS1vZi10aGUtY29udHJvbGxlci0zMmJ5dGU=";
  {
    ble::SimCentral central;
    auto devices = start(central);
    auto secure = secure_of(devices);
    EXPECT_FALSE(secure->persistent().wifi) << "nothing kept before a SET_WIFI";
    ASSERT_TRUE(secure->model()->handle({"SET_WIFI", R"({"type":"station","ssid":"Haunted-House","password":"boo-12345"})"}).ok);
    secure->on_disconnect();
  }
  // The key SET_LAN_KEY gave it is kept beside the join (written here as the controller writes it).
  const auto state_file = dir / "controllers.state.json";
  auto state = parse_sim_state(read_all(state_file));
  ASSERT_TRUE(state) << state.error();
  // operator[] creates an empty entry for an unknown id, so this check also catches a controller
  // that was not saved at all.
  ASSERT_TRUE((*state)["sec"].wifi);
  EXPECT_EQ((*state)["sec"].wifi->value("ssid", ""), "Haunted-House");
  (*state)["sec"].lan_key = lan_key;
  std::ofstream(state_file) << sim_state_text(*state);

  ble::SimCentral central;
  auto devices = start(central);
  auto secure = secure_of(devices);
  // On its network at once, as a controller rejoins the one it stored when it boots.
  EXPECT_TRUE(secure->model()->wifi_connected());
  EXPECT_EQ(secure->state().lan_key, lan_key);
  // Saves once more from the restarted controller, which shows that loaded values are written back
  // and not lost at the next save.
  secure->on_disconnect();
  auto again = parse_sim_state(read_all(state_file));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["sec"].lan_key, lan_key);
  EXPECT_EQ((*again)["sec"].wifi, (*state)["sec"].wifi);
}

// Both entries have a valid name and files, so the member of the wrong type is what gets them
// refused.
TEST(SimStateText, AWifiThatIsNotAnObjectOrAKeyThatIsNotTextIsRefused) {
  EXPECT_FALSE(parse_sim_state(R"({"a": {"name": "A", "files": {}, "wifi": "Garage"}})"));
  EXPECT_FALSE(parse_sim_state(R"({"a": {"name": "A", "files": {}, "lanKey": 7}})"));
}

TEST(SimStateText, FilesThatAreNotTextComeBackByteForByte) {
  // The length is passed because the data contains a zero byte; built from the bare literal, the
  // string would stop after four bytes. The byte 0xff does not occur in UTF-8, so this content
  // cannot be kept as a JSON string.
  const std::string mp3("\xff\xfb\x98\xc0\x00\x01", 6);
  SimState state;
  state["sim-1"].name = "Crypt";
  state["sim-1"].files = {{"/media/howl.mp3", mp3}, {"/show.json", "{}"}};
  const auto text = sim_state_text(state);
  EXPECT_NE(text.find(R"("/show.json": "{}")"), std::string::npos) << "text stays readable: " << text;
  auto back = parse_sim_state(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, state);
  // An object with "base64" stands in for the text of such a file, and a value that does not
  // decode fails the parse.
  EXPECT_FALSE(parse_sim_state(R"({"sim-1": {"name": "C", "files": {"/a": {"base64": "not base64!"}}}})").has_value());
}

TEST_F(SimStateTest, AStateFileThatCannotBeUsedIsSaidAndTheDescriptionUsed) {
  const auto state_file = dir / "controllers.state.json";
  // The later rows are well-formed JSON that break one rule apiece: an empty name, a key that is
  // too short, a path without its leading slash, and an array where an object keyed by id belongs.
  const std::string unusable[] = {
      "{\"leg\": {\"name\": \"Porch\", \"files\": {",  // cut short
      R"({"leg": {"name": "", "files": {}}})",
      R"({"sec": {"name": "X", "files": {}, "enrollmentKeys": ["00"]}})",
      R"({"leg": {"name": "X", "files": {"show.json": "{}"}}})",
      R"(["leg"])",
  };
  for (const auto& text : unusable) {
    // Overwrites the good state file that the previous round's controllers wrote.
    std::ofstream(state_file, std::ios::trunc) << text;
    ble::SimCentral central;
    ::testing::internal::CaptureStderr();
    // Starting is enough to have the file replaced: no command or disconnect follows before it is
    // parsed again at the end of the round.
    auto devices = start(central);
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("is not usable")) << text;
    EXPECT_THAT(said, HasSubstr("start from their description")) << text;
    ASSERT_EQ(devices.size(), 2u) << text;
    // The row with the bad path names this controller "X"; seeing the described name shows that no
    // part of a refused entry is used.
    EXPECT_EQ(legacy_of(devices)->name(), "ZELVO-4F2A") << text;
    EXPECT_TRUE(secure_of(devices)->enrolled()) << text;
    // The controllers write a good state file in its place.
    EXPECT_TRUE(parse_sim_state(read_all(state_file))) << text;
  }
}

TEST_F(SimStateTest, TheRecordFileListsWhatEachControllerReceived) {
  ble::SimCentral central;
  auto devices = start(central);
  auto legacy = legacy_of(devices);
  ASSERT_TRUE(legacy->on_write(ble::Uuid(legacy_gatt::command), as_bytes("GET_SHOW:msgpack"),
                               ble::WriteType::with_response));
  // Read while the controllers are still alive, so the record must be written as commands arrive,
  // not at shutdown.
  const auto record = nlohmann::json::parse(read_all(dir / "controllers.record.json"));
  ASSERT_EQ(record["leg"].size(), 1u);
  // The name is recorded without its argument: GET_SHOW:msgpack is listed as GET_SHOW.
  EXPECT_EQ(record["leg"][0]["command"], "GET_SHOW");
  EXPECT_EQ(record["leg"][0]["road"], "legacy");
  // record is const, and operator[] on a const object needs the key to exist, so a controller that
  // received nothing must still have an entry.
  EXPECT_TRUE(record["sec"].empty());
}

TEST_F(SimStateTest, TheOutputsFileHoldsWhatEachOutputWasLastSwitchedTo) {
  ble::SimCentral central;
  auto devices = start(central);
  auto legacy = legacy_of(devices);
  // Reads the file again on each call, so a check sees what the latest command wrote.
  const auto outputs = [&] { return nlohmann::json::parse(read_all(dir / "controllers.outputs.json")); };
  EXPECT_TRUE(outputs()["leg"].empty());
  for (const char* text : {"OUTPUT_ON:2", "OUTPUT_ON:1", "OUTPUT_OFF:2"}) {
    ASSERT_TRUE(legacy->on_write(ble::Uuid(legacy_gatt::command), as_bytes(text), ble::WriteType::with_response));
  }
  // Output 2 was switched on and then off, so its last state remains; output 1 stays on. The keys
  // are output numbers as text.
  EXPECT_EQ(outputs()["leg"], nlohmann::json({{"1", "on"}, {"2", "off"}}));
  EXPECT_TRUE(outputs()["sec"].empty());
}

}  // namespace
}  // namespace zelvo::devsim
