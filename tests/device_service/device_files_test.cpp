// The files of the simulated controllers as the application reads them: the
// same command texts over the legacy and the secure protocol end in the same
// replies in the device's session, MessagePack replies included, and saving or
// deleting a file changes what the listing, the reads and the MD5s answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devsim/legacy_controller.hpp"
#include "devsim/model/controller_model.hpp"
#include "send_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using Json = nlohmann::json;
constexpr const char* kLeg = "leg-1";

// Two outputs and three inputs, as a small controller describes itself.
const std::map<std::string, std::string> kFiles = {
    {"/system.json", R"({"model":"zelvo-brava-sense","serial":"ZV-1","timezone":"UTC"})"},
    {"/controller.json",
     R"({"name":"Crypt","peripherals":{"outputs":[{"id":"1","type":"switching"},{"id":"2","type":"motor"}],)"
     R"("intputs":[{"id":"input1"},{"id":"input2"},{"id":"input3"}]}})"},
    {"/show.json", R"({"shows":[{"id":0,"name":"Ambient","outputs":[],"sounds":{"ambient":{"file":"/a/wind.mp3"}}}]})"},
    {"/trigger1.json", R"({"enabled":true,"triggers":[{"id":1,"name":"Trigger1","duration":"4000","outputs":[]}]})"},
    {"/trigger2.json", R"({"triggers":[{"id":2,"name":"Trigger2 \u00e9t\u00e9","duration":"6000","outputs":[]}]})"},
    {"/library/Lamp.json", R"({"shows":[]})"},
};

class DeviceFilesTest : public SendTest {
 protected:
  void add_both() {
    devsim::LegacyControllerOptions legacy_options;
    legacy_options.files = kFiles;
    legacy_options.chunk_size = 40;  // several notifications per file
    legacy_options.reply_latency = std::chrono::milliseconds(15);
    legacy = std::make_shared<devsim::LegacyController>(legacy_options);
    sim->add_peripheral(kLeg, legacy);
    devsim::SecureControllerOptions secure_options;
    secure_options.files = kFiles;
    secure_options.reply_chunk = 50;
    add_secure(secure_options);
  }

  // The session's last reply to `text`, parsed.
  Json reply(const DeviceService& s, const std::string& id, const std::string& text) {
    auto sent = send(s, text, id);
    EXPECT_TRUE(sent) << id << " " << text << ": " << sent.error();
    const std::string name = text.substr(0, text.find(':'));
    EXPECT_TRUE(eventually([&] {
      const auto session = session_of(state_of(s), id);
      return !session.pending_command && session.last_response_command == name;
    })) << id << " " << text << "; last event: " << state_of(s).last_event;
    settle(s, id);
    const auto session = session_of(state_of(s), id);
    return Json::parse(session.last_response_payload.value_or("null"), nullptr, false);
  }

  // The legacy controller ends a reply with its status word, which the
  // service takes in after a text reply is complete; a command sent before it
  // arrives would take that status for its own.
  void settle(const DeviceService& s, const std::string& id) {
    if (id != kLeg) return;
    EXPECT_TRUE(eventually([&] {
      const auto st = state_of(s);
      const auto& session = session_of(st, id);
      return !session.pending_command &&
             (session.early_ok || st.last_event.find("msgpack)") != std::string::npos ||
              st.last_event.find("finalized on OK status") != std::string::npos ||
              st.last_event.find("acknowledged") != std::string::npos);
    })) << id << " never took its status in; last event: " << state_of(s).last_event;
  }

  static std::map<std::string, std::string> md5s_of(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> md5s;
    for (const auto& [path, content] : files) {
      if (path.find('/', 1) == std::string::npos) md5s[path.substr(1)] = devsim::model_md5_hex(content);
    }
    return md5s;
  }

  // No case here waits a limit out: the limits are long beside what a loaded
  // machine takes over a healthy exchange (a staged save is some twenty acks).
  DeviceService start_reading() {
    Limits l = send_limits();
    l.secure_reply = std::chrono::seconds(4);
    l.secure_write = std::chrono::seconds(4);
    l.legacy_write = std::chrono::seconds(4);
    l.legacy_stage_ack = std::chrono::seconds(4);
    return start(l);
  }

  std::shared_ptr<devsim::LegacyController> legacy;
};

TEST_F(DeviceFilesTest, TheFileReadsOfTheDeviceLoadAnswerTheSameOnBothProtocols) {
  add_both();
  auto s = start_reading();
  const auto file = [](const char* path) { return Json::parse(kFiles.at(path)); };
  struct Case {
    std::string text;
    Json expected;
  };
  const Case cases[] = {
      {"GET_MD5S", Json(md5s_of(kFiles))},
      {"GET_SHOW:msgpack", file("/show.json")},
      {"GET_TRIGGER:msgpack:/trigger2.json", file("/trigger2.json")},
      {"GET_CONTROLLER", file("/controller.json")},
      {R"(READ_FILE:{"path":"/library/Lamp.json"})",
       Json{{"path", "/library/Lamp.json"}, {"size", 12}, {"content", R"({"shows":[]})"}}},
  };
  for (const char* id : {kLeg, kId}) {
    for (const auto& c : cases) EXPECT_EQ(reply(s, id, c.text), c.expected) << id << " " << c.text;
    EXPECT_EQ(reply(s, id, "GET_SYSTEM")["serial"], "ZV-1") << id;
    const auto listing = reply(s, id, R"(LIST_FILES:{"storage":"SPIFFS","path":"/"})");
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : listing["files"]) entries.emplace_back(e["name"], e["type"]);
    EXPECT_THAT(entries, ::testing::UnorderedElementsAre(
                             std::pair{"controller.json", "file"}, std::pair{"library", "directory"},
                             std::pair{"show.json", "file"}, std::pair{"system.json", "file"},
                             std::pair{"trigger1.json", "file"}, std::pair{"trigger2.json", "file"}))
        << id;
  }
  // The legacy replies asked for in MessagePack went so over the air.
  EXPECT_EQ(session_of(state_of(s), kLeg).protocol_format, "msgpack");
}

TEST_F(DeviceFilesTest, SavingAndDeletingChangeWhatTheListingReadsAndMd5sAnswer) {
  add_both();
  auto s = start_reading();
  // Short enough for the inline save, and long enough for the staged one.
  const std::string small = R"({"triggers":[{"id":3,"name":"Trigger3"}]})";
  const std::string large = R"({"triggers":[{"id":3,"name":")" + std::string(3000, 'x') + R"("}]})";
  for (const auto& [id, content] : {std::pair{kLeg, small}, std::pair{kId, large}}) {
    auto saved = send(s, "SAVE_FILE:/trigger3.json:" + content, id);
    ASSERT_TRUE(saved) << id << ": " << saved.error();
    settle(s, id);
    auto files = kFiles;
    files["/trigger3.json"] = content;
    // Deleting a file is a secure command.
    const bool secure = std::string(id) == kId;
    if (secure) {
      auto sent = send(s, R"(DELETE_FILE:{"path":"/trigger1.json"})", id);
      ASSERT_TRUE(sent) << id << ": " << sent.error();
      files.erase("/trigger1.json");
    }
    EXPECT_EQ(reply(s, id, "GET_MD5S"), Json(md5s_of(files))) << id;
    EXPECT_EQ(reply(s, id, "GET_TRIGGER:msgpack:/trigger3.json"), Json::parse(content)) << id;
    const auto listing = reply(s, id, R"(LIST_FILES:{"storage":"SPIFFS","path":"/"})");
    std::set<std::string> names;
    for (const auto& e : listing["files"]) names.insert(e["name"]);
    EXPECT_TRUE(names.contains("trigger3.json")) << id << " " << listing;
    EXPECT_EQ(names.contains("trigger1.json"), !secure) << id << " " << listing;
  }
  // Each controller's record shows the transfer.
  const auto saved = [](const std::vector<devsim::ModelRecordEntry>& record) {
    return std::ranges::count_if(record, [](const auto& r) { return r.name == "SAVE_FILE" && r.ok; });
  };
  EXPECT_EQ(saved(legacy->model()->record()), 1);
  EXPECT_EQ(saved(controller->model()->record()), 1);
}

// A controller that answers inside the write: its MessagePack reply reaches the
// service before the command is pending.
TEST_F(DeviceFilesTest, AMessagePackReplyThatOvertakesItsWriteIsStillTheReply) {
  devsim::LegacyControllerOptions options;
  options.files = kFiles;
  legacy = std::make_shared<devsim::LegacyController>(options);
  sim->add_peripheral(kLeg, legacy);
  radio_sees_everything();
  auto s = start_reading();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reply(s, kLeg, "GET_TRIGGER:msgpack:/trigger1.json"), Json::parse(kFiles.at("/trigger1.json"))) << i;
    EXPECT_EQ(reply(s, kLeg, "GET_SHOW:msgpack"), Json::parse(kFiles.at("/show.json"))) << i;
  }
}

TEST_F(DeviceFilesTest, AFileThatIsNotThereIsRefusedOnBothProtocols) {
  add_both();
  auto s = start_reading();
  auto legacy_sent = send(s, "GET_TRIGGER:msgpack:/trigger7.json", kLeg);
  ASSERT_TRUE(legacy_sent) << legacy_sent.error();
  ASSERT_TRUE(eventually([&] { return !session_of(state_of(s), kLeg).pending_command; }));
  EXPECT_NE(session_of(state_of(s), kLeg).last_response_command, "GET_TRIGGER");
  auto secure_sent = send(s, "GET_TRIGGER:msgpack:/trigger7.json");
  ASSERT_FALSE(secure_sent);
  EXPECT_THAT(secure_sent.error(), ::testing::HasSubstr("InvalidArgs"));
}

}  // namespace
}  // namespace zelvo::device_service::test
