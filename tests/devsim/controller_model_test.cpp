// The controller model behind every simulated controller: what its command
// groups answer and keep, and how the legacy controller puts a MessagePack
// reply on the air.

#include "devsim/model/controller_model.hpp"

#include "devsim/legacy_controller.hpp"
#include "platform/encoding/utf8.hpp"
#include "v1_transport/msgpack_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
using Json = nlohmann::json;

// Fog.json sits one level deeper than Lamp.json, so a listing of /library has to show a folder
// that no entry of its own names. The description declares outputs 1 and 2 alone, which the output
// tests rely on.
const std::map<std::string, std::string> kFiles = {
    {"/controller.json",
     R"({"name":"Crypt","peripherals":{"outputs":[{"id":"1","type":"switching"},{"id":"2","type":"switching"}]}})"},
    {"/show.json", R"({"shows":[]})"},
    {"/library/Lamp.json", "{}"},
    {"/library/old/Fog.json", "{}"},
};

class ControllerModelTest : public ::testing::Test {
 protected:
  // The argument travels as raw text, so a case decides whether it is JSON or the plain form of
  // the legacy road. Callers that name no road get the secure one.
  ModelReply ask(std::string name, std::string argument = {}, Road road = Road::secure) {
    return model.handle({std::move(name), std::move(argument), road});
  }
  // For commands expected to succeed: a refusal is recorded with its text and the test goes on.
  // Parsing does not throw, so a reply that is not JSON comes back as a discarded value.
  Json json(std::string name, std::string argument = {}) {
    auto reply = ask(std::move(name), std::move(argument));
    EXPECT_TRUE(reply.ok) << reply.text;
    return Json::parse(reply.text, nullptr, false);
  }
  // Each test gets a new model, so nothing written in one is seen in another. The SD card is given
  // as paths with sizes and no content, hence the 4096 that a listing shows.
  ControllerModel model{{.name = "Crypt", .files = kFiles, .sd_files = {{"/audio/wind.mp3", 4096}}}};
};

TEST_F(ControllerModelTest, ListingsShowFilesAndFoldersOfTheStorageAsked) {
  // Folds each entry into "name:type", so one ElementsAre checks names, types and order together.
  const auto names = [](const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["files"]) out.push_back(e["name"].get<std::string>() + ":" + e["type"].get<std::string>());
    return out;
  };
  // Two files lie under /library, yet the folder appears once, in its place by name between the
  // two root files.
  EXPECT_THAT(names(json("LIST_FILES", R"({"storage":"SPIFFS","path":"/"})")),
              ::testing::ElementsAre("controller.json:file", "library:directory", "show.json:file"));
  EXPECT_THAT(names(json("LIST_FILES", R"({"storage":"SPIFFS","path":"/library"})")),
              ::testing::ElementsAre("Lamp.json:file", "old:directory"));
  // The trailing slash makes no difference: "/audio/" here and "/audio" in the sound test both
  // find the one file.
  const auto sd = json("LIST_FILES", R"({"storage":"SD","path":"/audio/"})");
  EXPECT_EQ(sd["files"], Json::parse(R"([{"name":"wind.mp3","size":4096,"type":"file"}])"));
  EXPECT_EQ(sd["storage"], "SD");
  // The MD5s cover the files at the root only, by name.
  const auto md5s = json("GET_MD5S");
  // Four files are stored and two of them are at the root. The keys drop the leading slash, as the
  // next check shows.
  EXPECT_EQ(md5s.size(), 2u);
  EXPECT_EQ(md5s["show.json"], model_md5_hex(R"({"shows":[]})"));
}

TEST_F(ControllerModelTest, OutputsAreThoseTheControllerDescriptionDeclares) {
  struct Case {
    const char* name;
    std::string argument;
    Road road;
    bool ok;
  };
  // The cases run in order against one model, and the state checked after the loop is what they
  // leave together, so moving a row can change that result. A pulse needs a duration on the legacy
  // road: "1:250" is accepted and "1" is not.
  const Case cases[] = {
      {"OUTPUT_ON", R"({"output":2})", Road::secure, true},   {"OUTPUT_ON", R"({"output":3})", Road::secure, false},
      {"OUTPUT_ON", R"({"output":0})", Road::secure, false},  {"OUTPUT_ON", "output1", Road::legacy, true},
      {"OUTPUT_OFF", "2", Road::legacy, true},                {"OUTPUT_PULSE", "1:250", Road::legacy, true},
      {"OUTPUT_PULSE", "1", Road::legacy, false},             {"OUTPUT_PWM", R"({"output":9,"freq_hz":5})", Road::secure, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.name, c.argument, c.road).ok, c.ok) << c.name << " " << c.argument;
  const auto outputs = model.outputs();
  // Output 1 is switched on by "output1" and still reads on after its pulse; output 2 is switched
  // on by the first case and off by "2". The refused outputs 0, 3 and 9 leave no entry.
  EXPECT_EQ(outputs.outputs, (std::map<std::uint32_t, bool>{{1, true}, {2, false}}));
  EXPECT_EQ(outputs.last_pulse_ms.at(1), 250u);
  EXPECT_TRUE(ask("OUTPUT_ON", "1", Road::legacy).text.empty()) << "the legacy road answers with its status alone";
}

TEST_F(ControllerModelTest, OutputSettingsAndTheNameAreKeptInTheControllersFiles) {
  EXPECT_EQ(json("GET_OUTPUT_SETTINGS")["outputs"].size(), 2u);
  // Only output 2 is given, and by its id as a string. The stored file must still list both
  // outputs, with output 1 at the threshold of 4.0 it has without ever being set.
  ASSERT_TRUE(ask("SET_OUTPUT_SETTINGS", R"({"outputs":[{"id":"2","amp_threshold":1.5}]})").ok);
  const auto kept = Json::parse(model.file("/output_settings.json").value());
  EXPECT_EQ(kept["outputs"][1], Json::parse(R"({"id":"2","amp_threshold":1.5})"));
  EXPECT_EQ(kept["outputs"][0]["amp_threshold"], 4.0) << "outputs not given keep their settings";
  // The reply and the stored file must agree, so a reader of either sees the same settings.
  EXPECT_EQ(json("GET_OUTPUT_SETTINGS"), kept);

  // The legacy road takes the bare name as its argument, while the empty name refused below comes
  // as JSON on the secure road.
  ASSERT_TRUE(ask("SET_NAME", "Porch", Road::legacy).ok);
  EXPECT_EQ(model.name(), "Porch");
  EXPECT_EQ(json("GET_CONTROLLER")["name"], "Porch");
  EXPECT_FALSE(ask("SET_NAME", R"({"name":""})").ok);
}

TEST_F(ControllerModelTest, SoundPlaysFromTheStorageItsWordNames) {
  // No file in kFiles is a sound, so the accepted internal cases below depend on this write.
  ASSERT_TRUE(ask("WRITE_FILE", R"({"path":"/media/bell.mp3","content":"x"})").ok);
  struct Case {
    std::string argument;
    bool ok;
  };
  // "external" and "SD" both reach the card, "internal" and "SPIFFS" both reach the stored files.
  // A path that exists only in the other storage is refused, and so is a word that names neither,
  // such as "local". With no word, the file on the card is found.
  const Case cases[] = {
      {R"({"path":"/audio/wind.mp3","storage":"external"})", true},
      {R"({"path":"/audio/wind.mp3","storage":"SD"})", true},
      {R"({"path":"/audio/wind.mp3"})", true},
      {R"({"path":"/media/bell.mp3","storage":"internal"})", true},
      {R"({"path":"/media/bell.mp3","storage":"SPIFFS"})", true},
      {R"({"path":"/media/bell.mp3","storage":"external"})", false},
      {R"({"path":"/audio/wind.mp3","storage":"internal"})", false},
      {R"({"path":"/audio/wind.mp3","storage":"local"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("PLAY_AUDIO", c.argument).ok, c.ok) << c.argument;
  // The last case accepted in the loop was the bell, so the wind sound is played again to give the
  // state below a known source.
  ASSERT_TRUE(ask("PLAY_AUDIO", R"({"path":"/audio/wind.mp3","storage":"external"})").ok);
  const auto state = json("GET_AUDIO_STATE");
  EXPECT_EQ(state["file"], "/audio/wind.mp3");
  EXPECT_EQ(state["storage"], "external");
  EXPECT_EQ(json("LIST_FILES", R"({"storage":"external","path":"/audio"})")["files"].size(), 1u);
}

TEST_F(ControllerModelTest, WritesReadsAndDeletesByPathAsEveryRoadNamesIt) {
  // Content given as a JSON object is stored as its compact text, while the legacy write on the
  // next line keeps its text as sent, including the space in "[1, 2]".
  ASSERT_TRUE(ask("WRITE_FILE", R"({"path":"/a.json","content":{"x":1}})").ok);
  ASSERT_TRUE(ask("SAVE_FILE", "b.json:[1, 2]", Road::legacy).ok);
  ASSERT_TRUE(ask("SET_SHOW", R"(night.json:{"shows":[]})", Road::legacy).ok);
  EXPECT_FALSE(ask("SET_SHOW", "[1]", Road::legacy).ok) << "a show is an object";
  EXPECT_EQ(model.file("/a.json"), R"({"x":1})");
  // A path without its leading slash names the same file: "b.json" here is what "/b.json" reads
  // and deletes below.
  EXPECT_EQ(model.file("b.json"), "[1, 2]");
  // The content comes back as a string holding the file's text, not as nested JSON.
  EXPECT_EQ(json("READ_FILE", R"({"path":"night.json"})")["content"], R"({"shows":[]})");
  EXPECT_EQ(ask("GET_TRIGGER", R"({"filename":"/b.json"})").text, "[1, 2]");
  EXPECT_TRUE(ask("DELETE_FILE", "/a.json").ok) << "the path as typed";
  EXPECT_TRUE(ask("DELETE_FILE", R"({"path":"/b.json"})").ok);
  EXPECT_FALSE(ask("DELETE_FILE", "/b.json").ok) << "deleting what is not there";
  EXPECT_FALSE(ask("READ_FILE", R"({"path":"/b.json"})").ok);
  EXPECT_FALSE(ask("GET_LORA").ok);
  const auto record = model.record();
  // One entry for each ask above, refused ones included; the direct calls to file() add none.
  // Another ask put before this line changes the count.
  ASSERT_EQ(record.size(), 11u);
  EXPECT_EQ(record.back().name, "GET_LORA");
  EXPECT_FALSE(record.back().ok);
}

TEST(ControllerModelSystem, ItsSystemDescriptionReadsAsAFileWhetherStoredOrNot) {
  // What a reader of system.json gets is what GET_SYSTEM answers: the stored
  // file when there is one, else the controller's own description.
  ControllerModelOptions bare;
  bare.serial = "ZV-LAN001";
  ControllerModel described{bare};
  // The path is given as "file" and without a slash, where the second half of the test uses "path"
  // with one; both must reach the same description.
  auto read = described.handle({"READ_FILE", R"({"file":"system.json"})", Road::lan});
  ASSERT_TRUE(read.ok) << read.text;
  const auto content = Json::parse(read.text)["content"].get<std::string>();
  EXPECT_EQ(Json::parse(content)["serial"], "ZV-LAN001");
  // Compared as text, not as parsed JSON, so both answers must come out byte for byte alike.
  EXPECT_EQ(content, described.handle({"GET_SYSTEM", "", Road::lan}).text);
  EXPECT_FALSE(described.file("/system.json")) << "reading it stores nothing";

  ControllerModelOptions with_file;
  with_file.files = {{"/system.json", R"({"serial":"ZV-STORED"})"}};
  ControllerModel stored{with_file};
  read = stored.handle({"READ_FILE", R"({"path":"/system.json"})", Road::lan});
  ASSERT_TRUE(read.ok);
  // The stored text is returned untouched, with nothing of the controller's own description merged
  // in.
  EXPECT_EQ(Json::parse(read.text)["content"], R"({"serial":"ZV-STORED"})");
}

TEST(LegacyMessagePack, NoPieceOfAPackedReplyReadsAsText) {
  // Small numbers and short names pack to runs of ASCII bytes.
  Json trigger = {{"triggers", Json::array()}};
  // MessagePack packs 0 to 127 into one byte of the same value, so the nine steps become nine
  // ASCII bytes in a row. Cut plainly into pieces of 8 or fewer, some would be valid UTF-8 and
  // could be taken for text.
  for (int i = 0; i < 6; ++i) {
    trigger["triggers"].push_back({{"id", i}, {"name", "T" + std::to_string(i)}, {"steps", {1, 2, 3, 4, 5, 6, 7, 8, 9}}});
  }
  LegacyControllerOptions options;
  options.files = {{"/trigger1.json", trigger.dump()}};
  // At a room of 1 a step number sent alone would read as text, so it has to share a piece with a
  // byte that breaks UTF-8. The sizes of the pieces are therefore not checked against the room.
  for (std::size_t room : {1u, 3u, 8u, 40u}) {
    options.chunk_size = room;
    LegacyController controller(options);
    std::vector<Bytes> data;
    std::string status;
    // Whatever does not arrive on the status characteristic is kept as data, in order.
    controller.on_connect([&](const ble::Uuid& uuid, Bytes value) {
      if (uuid == legacy_gatt::status) {
        status = std::string(as_text(value));
      } else {
        data.push_back(std::move(value));
      }
    });
    // The whole answer must have been delivered when on_write returns, because status and data are
    // read straight after it without waiting.
    ASSERT_TRUE(controller.on_write(ble::Uuid(legacy_gatt::command), as_bytes("GET_TRIGGER:msgpack:/trigger1.json"),
                                    ble::WriteType::with_response));
    EXPECT_EQ(status, "OK");
    ASSERT_FALSE(data.empty());
    Bytes all;
    for (const auto& piece : data) {
      EXPECT_FALSE(platform::encoding::is_valid_utf8(ByteView(piece))) << "room " << room;
      all.insert(all.end(), piece.begin(), piece.end());
    }
    // Joining the pieces in arrival order must give back one complete MessagePack value, so
    // whatever keeps them from reading as text may not add or lose a byte.
    auto decoded = v1_transport::decode_msgpack_buffer(all);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(Json::parse(*decoded), trigger) << "room " << room;
  }
}

}  // namespace
}  // namespace zelvo::devsim
