// The transfer, catalogue, adoption and sound commands as the page calls them:
// by name through the dispatcher, against the mock services, with the
// scripted dialogs and files in a scratch directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/cloud/account_api.hpp"
#include "lib/dispatch_test_support.hpp"
#include "lib/file_bodies.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/dialogs/fake_dialogs.hpp"
#include "platform/encoding/hex.hpp"
#include "support/mock_account_api.hpp"
#include "support/mock_services.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lib::test {
namespace {

namespace fs = std::filesystem;
using platform::dialogs::FakeDialogs;
using platform::dialogs::FileFilter;
using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::presigned_target;
using zelvo::testing::presigned_url;

// Opened in binary so the bytes compare exactly. A path that can't be opened gives an empty
// string, the same as an empty file, so checks for an empty file need another means.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own mocks, scratch directory, scripted dialogs and shell. What the commands
// find by other means (environment, client defaults, current dialogs) is shared by the process, so
// SetUp points it at these members and TearDown takes it back before they are destroyed.
class CloudTransfersThroughDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZELVO_API_ORIGIN", api.origin().c_str(), 1);
    ::setenv("ZELVO_SOUND_GENERATION_ORIGIN", api.origin().c_str(), 1);
    ::setenv("ZELVO_SOUND_CATALOGUE_ORIGIN", catalogue.origin().c_str(), 1);
    ::setenv("ELEVEN_LABS_API_KEY", "sk-test", 1);
    // The test CA lets the client accept the certificate of the TLS mock, and turning the proxy
    // off keeps these loopback requests from being sent through one set in the environment.
    platform::http::ClientOptions trust;
    trust.ca_file = zelvo::testing::test_certificates().ca_file;
    trust.use_proxy = false;
    cloud::set_client_defaults(trust);
    set_file_dialogs(dialogs);
    // Generated files land under the scratch directory, so they go away with it; SoundGeneration
    // checks for this path.
    shell.set_app_data_dir(dir.path() / "data");
  }
  // Runs while the members still exist, so neither the dialogs nor the origins of a finished test
  // stay in use for the next one in the same process.
  void TearDown() override {
    set_file_dialogs(nullptr);
    cloud::set_client_defaults({});
    // Must list every variable that SetUp sets; one left out would carry a dead origin or the test
    // key into later tests.
    for (const char* name : {"ZELVO_API_ORIGIN", "ZELVO_SOUND_GENERATION_ORIGIN", "ZELVO_SOUND_CATALOGUE_ORIGIN",
                             "ELEVEN_LABS_API_KEY"}) {
      ::unsetenv(name);
    }
  }

  // Gives the answer as the page would see it: a JSON value, or the error text that the tests
  // compare with fail(...).
  Result<Json> call(const char* name, Json args) { return answer_of(shell, name, std::move(args)); }
  // Scripts both halves of an upload: the POST that hands out the address and the PUT to that
  // address. The object is given as it stands in the URL, so a space must already be written as
  // %20.
  void answer_upload_url(const std::string& object) {
    // The address is pasted into the JSON text unescaped, so an object name with a quote or
    // backslash would break the answer.
    api.on("POST", "/api/storage/upload-url", MockAnswer::json(R"({"upload_url":")" + presigned_url(api, object) + R"("})"));
    api.on("PUT", presigned_target(object), MockAnswer::empty(200));
  }

  MockAccountApi api;
  // Plain HTTP, unlike the account mock, because the sound catalogue is reached without TLS.
  MockAccountApi catalogue{MockAccountApi::Options{.tls = false}};
  zelvo::testing::TempDir dir;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  zelvo::testing::HeadlessShell shell;
};

TEST_F(CloudTransfersThroughDispatcher, RequestAndAnswerCommands) {
  // The target serves twice: as the route the mock answers and as the exact request line expected,
  // so a wrongly encoded path fails on both counts.
  struct Case {
    const char* command;
    Json args;
    const char* method;
    std::string target;
    std::string answer;
    Json expected;
  };
  // The service sends only four of the record's fields; the command's answer must still carry all
  // of them, with null for those not sent.
  const std::string record = R"({"device_id":"d1","serial_number":"ZV-1","model":"brava","label":"Porch"})";
  const Json written = Json::parse(
      R"({"device_id":"d1","serial_number":"ZV-1","model":"brava","hw_rev":null,"fw_ver":null,"status":null,)"
      R"("iot_provisioned":null,"thing_name":null,"adopted_at":null,"last_seen":null,"label":"Porch"})");
  // A null itemType drops the query, while "sfx" adds ?type=sfx. Values are percent-encoded whole:
  // the claim code C/1 becomes C%2F1 and so stays one path segment. The credentials row expects an
  // answer without private_key_pem, so the key the service sends does not reach the page. The
  // event command answers null whatever the body.
  const Case cases[] = {
      {"cloud_list_library", {{"accessToken", "t"}, {"itemType", nullptr}}, "GET", "/api/library",
       R"({"items":[{"item_id":"i","title":"T","item_type":"sfx","is_free":"true","published":"true","created_at":1}]})",
       Json::parse(R"([{"item_id":"i","title":"T","item_type":"sfx","is_free":"true","published":"true","created_at":1}])")},
      {"cloud_list_library", {{"accessToken", "t"}, {"itemType", "sfx"}}, "GET", "/api/library?type=sfx",
       R"({"items":[]})", Json::array()},
      {"cloud_get_download_url", {{"key", "mp3s/a b.mp3"}, {"accessToken", "t"}}, "GET",
       "/api/storage/download-url?key=mp3s%2Fa%20b.mp3", R"({"download_url":"https://s3/a"})", "https://s3/a"},
      {"cloud_get_upload_url", {{"path", "p"}, {"contentType", "audio/wav"}, {"accessToken", "t"}}, "POST",
       "/api/storage/upload-url", R"({"upload_url":"https://s3/u"})", "https://s3/u"},
      {"cloud_get_firmware_latest", {{"variant", "zelvo-lumo-mp3"}}, "GET", "/firmware/latest?variant=zelvo-lumo-mp3",
       R"({"version":"1.2","url":"https://f/l.bin","variant":"zelvo-lumo-mp3","sha256":"ab","size":3,"released_at":9})",
       Json::parse(R"({"version":"1.2","url":"https://f/l.bin","variant":"zelvo-lumo-mp3","sha256":"ab","size":3,)"
                   R"("release_notes":null,"released_at":9})")},
      {"adoption_register_device",
       {{"serialNumber", "ZV-1"}, {"provisioningId", "p1"}, {"model", "brava"}, {"label", "Porch"}, {"accessToken", "t"}},
       "POST", "/v1/devices", record, written},
      {"adoption_redeem_claim", {{"claimCode", "C/1"}, {"label", "Porch"}, {"accessToken", "t"}}, "POST",
       "/v1/claims/C%2F1/redeem", record, written},
      {"adoption_get_claim_info", {{"claimCode", "C1"}}, "GET", "/v1/claims/C1",
       R"({"model":"torvi","claimed":true,"expires_at":"2030"})",
       Json::parse(R"({"model":"torvi","claimed":true,"expires_at":"2030"})")},
      {"adoption_get_iot_credentials_public", {{"deviceId", "d 1"}, {"accessToken", "t"}}, "POST",
       "/v1/devices/d%201/iot-credentials",
       R"({"thing_name":"th","certificate_pem":"C","private_key_pem":"K","ca_cert_pem":"A","endpoint":"e","port":8883})",
       Json::parse(R"({"thing_name":"th","certificate_pem":"C","ca_cert_pem":"A","endpoint":"e","port":8883})")},
      {"adoption_post_event", {{"event", "adopted"}, {"deviceId", nullptr}, {"accessToken", "t"}}, "POST",
       "/v1/telemetry/event", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    api.on(c.method, c.target, MockAnswer::json(c.answer));
    EXPECT_EQ(call(c.command, c.args), c.expected);
    // Requests pile up over the rows, so the last one is the one this row made.
    EXPECT_EQ(api.requests().back().target, c.target);
  }
  // Registered on the catalogue mock alone, so the list can only arrive if the command uses the
  // catalogue's own origin.
  catalogue.on("GET", "/mp3/files.json", MockAnswer::json(R"(["a.mp3","b/c.mp3"])"));
  EXPECT_EQ(call("fetch_mp3_list", Json::object()), Json::parse(R"(["a.mp3","b/c.mp3"])"));

  // A 404 becomes the fixed word not_found, which the page can tell from other HTTP failures.
  api.on("GET", "/firmware/latest?variant=none", MockAnswer::json("{}", 404));
  EXPECT_EQ(call("cloud_get_firmware_latest", {{"variant", "none"}}), fail("not_found"));
}

TEST_F(CloudTransfersThroughDispatcher, UploadFromPath) {
  // "ID3 generated" is 13 bytes, the size expected in the answer. The key comes from s3Key and not
  // from the file's name.
  const auto file = dir.write("gen/effect_1.mp3", "ID3 generated");
  answer_upload_url("studio/Bats.mp3");
  EXPECT_EQ(call("cloud_upload_file_from_path",
                 {{"filePath", file.string()}, {"s3Key", "studio/Bats.mp3"}, {"accessToken", "t"}}),
            Json::parse(R"({"key":"studio/Bats.mp3","size":13,"last_modified":0})"));
  // The PUT is the second and last request, so its body is the file's content.
  EXPECT_EQ(api.requests().back().body, "ID3 generated");

  // Drops the requests of the good upload, so that the empty list below shows that the file is
  // opened before an upload address is asked for.
  api.clear_requests();
  EXPECT_EQ(call("cloud_upload_file_from_path",
                 {{"filePath", (dir.path() / "missing.mp3").string()}, {"s3Key", "k"}, {"accessToken", "t"}}),
            fail("No such file or directory"));
  EXPECT_TRUE(api.requests().empty());

  // Only a regular file: a device reads as empty or without end, a pipe with
  // no writer would hold the read for ever, a directory has no bytes.
  const auto pipe = dir.path() / "pipe.mp3";
  // Fatal on failure, since without the pipe the loop would meet a missing file and a different
  // error.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {std::filesystem::path("/dev/null"), pipe, dir.path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(call("cloud_upload_file_from_path", {{"filePath", path.string()}, {"s3Key", "k"}, {"accessToken", "t"}}),
              fail("not a regular file"));
  }
  // Still nothing since the clear above: the three refusals also come before the first request.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(CloudTransfersThroughDispatcher, PickAndUploadAnMp3) {
  // The answer must be scripted before the call, which opens the dialog and takes it.
  dialogs->answer_cancel();
  EXPECT_EQ(call("cloud_pick_and_upload_mp3", {{"accessToken", "t"}}), fail("cancelled"));
  // Stops here when no dialog was opened, because the next lines index the first entry.
  ASSERT_EQ(dialogs->open_requests().size(), 1u);
  EXPECT_EQ(dialogs->open_requests()[0].title, "Select MP3 to upload");
  EXPECT_EQ(dialogs->open_requests()[0].filters, (std::vector<FileFilter>{{"Audio", {"mp3"}}}));
  EXPECT_TRUE(api.requests().empty());

  // Under "mp3s/" with its own name, the folders of its path left out; the
  // extension is not checked.
  const auto file = dir.write("music/Night Owl.MP3", "owl");
  dialogs->answer_path(file);
  // The storage address has the space as %20, while the key in the request and in the answer keeps
  // the plain space.
  answer_upload_url("mp3s/Night%20Owl.MP3");
  EXPECT_EQ(call("cloud_pick_and_upload_mp3", {{"accessToken", "t"}}),
            Json::parse(R"({"key":"mp3s/Night Owl.MP3","size":3,"last_modified":0})"));
  // The cancelled call sent nothing, so the first request is this upload's POST for the address.
  EXPECT_EQ(api.requests().front().body, R"({"path":"mp3s/Night Owl.MP3","content_type":"audio/mpeg"})");
}

TEST_F(CloudTransfersThroughDispatcher, AudioDownloadToDisk) {
  const auto args = [&](const std::string& object) {
    return Json{{"downloadUrl", presigned_url(api, object)}, {"defaultName", "Howl"}};
  };
  // The file is fetched before the user is asked where to save it, so a refused download must open
  // no dialog.
  api.on("GET", presigned_target("denied.mp3"), MockAnswer::json("<Error/>", 403));
  EXPECT_EQ(call("cloud_download_file_to_disk", args("denied.mp3")), fail("Download failed (HTTP 403 Forbidden)"));
  EXPECT_TRUE(dialogs->save_requests().empty());
  EXPECT_EQ(call("cloud_download_file_to_disk", {{"downloadUrl", ""}, {"defaultName", "x"}}), fail("builder error"));
  EXPECT_TRUE(dialogs->save_requests().empty());

  api.on("GET", presigned_target("howl.mp3"), zelvo::testing::file_answer("new audio"));
  dialogs->answer_cancel();
  // Cancelling after a good download is answered with false and is no error, unlike cancelling the
  // upload dialog above.
  EXPECT_EQ(call("cloud_download_file_to_disk", args("howl.mp3")), Json(false));
  // Exactly one: the two failed downloads before it added none.
  ASSERT_EQ(dialogs->save_requests().size(), 1u);
  EXPECT_EQ(dialogs->save_requests()[0].default_name, "Howl");
  EXPECT_EQ(dialogs->save_requests()[0].title, "");
  EXPECT_EQ(dialogs->save_requests()[0].filters, (std::vector<FileFilter>{{"Audio", {"mp3"}}}));

  // The old file is longer than the nine bytes of "new audio", so a write that did not replace it
  // whole would leave a tail behind.
  const auto existing = dir.write("saved/howl.mp3", "a much longer old file");
  dialogs->answer_path(existing);
  EXPECT_EQ(call("cloud_download_file_to_disk", args("howl.mp3")), Json(true));
  EXPECT_EQ(read_file(existing), "new audio");
  // One entry in the folder means that no temporary file stays beside the saved one.
  EXPECT_EQ(std::distance(fs::directory_iterator(existing.parent_path()), fs::directory_iterator()), 1);

  api.on("GET", presigned_target("empty.mp3"), MockAnswer::empty(200));
  dialogs->answer_path(dir.path() / "saved" / "empty.mp3");
  EXPECT_EQ(call("cloud_download_file_to_disk", args("empty.mp3")), Json(true));
  // file_size throws for a missing file, so this also proves that an empty download still creates
  // its file.
  EXPECT_EQ(fs::file_size(dir.path() / "saved" / "empty.mp3"), 0u);

  // The folder does not exist and is not created; the system's own message comes back as the
  // error.
  dialogs->answer_path(dir.path() / "no such folder" / "x.mp3");
  auto unwritable = call("cloud_download_file_to_disk", args("howl.mp3"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "No such file or directory");
}

TEST_F(CloudTransfersThroughDispatcher, FirmwareDownloadIsCheckedBeforeTheDialog) {
  // The literal is split because the hex escape would otherwise take in the "f" of "firmware". The
  // byte E9 is not valid UTF-8 here, so the image must travel as raw bytes; with the 14 characters
  // after it the size is 15.
  const std::string image = "\xE9" "firmware image";
  const std::string digest = platform::encoding::hex_encode(*platform::crypto::sha256(as_bytes(image)));
  api.on("GET", "/fw/lumo-1.2.bin", zelvo::testing::file_answer(image));
  // Lays the given checks over the fixed address and name, so each call shows only what differs; a
  // key left out of extra is absent from the arguments.
  const auto args = [&](Json extra) {
    Json a{{"downloadUrl", api.origin() + "/fw/lumo-1.2.bin"}, {"defaultName", "zelvo-lumo-mp3-1.2.bin"}};
    a.update(extra);
    return a;
  };

  // The size is right here, so only the checksum can cause the refusal; the next call turns this
  // round, with the right checksum and a size of 3.
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args({{"sha256", std::string(64, 'a')}, {"size", image.size()}})),
            fail("The downloaded firmware image does not match the catalogue's SHA-256 checksum, so it was not saved."));
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args({{"sha256", digest}, {"size", 3}})),
            fail("The downloaded firmware image has 15 bytes but the catalogue lists 3 bytes, so it was not saved."));
  // Both refusals came before the dialog, so the user is never asked to place an image that would
  // be refused.
  EXPECT_TRUE(dialogs->save_requests().empty());

  dialogs->answer_cancel();
  // A cancelled firmware save answers null and a finished one the chosen path, where the audio
  // download uses false and true.
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args({{"sha256", digest}, {"size", image.size()}})), Json(nullptr));
  EXPECT_EQ(dialogs->save_requests().back().filters, (std::vector<FileFilter>{{"Firmware image", {"bin"}}}));
  EXPECT_EQ(dialogs->save_requests().back().default_name, "zelvo-lumo-mp3-1.2.bin");

  // Without the checks (both absent or null) the image is saved as it came.
  const auto target = dir.path() / "lumo.bin";
  dialogs->answer_path(target);
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args({{"sha256", nullptr}})), Json(target.string()));
  EXPECT_EQ(read_file(target), image);
  // Each save needs its own scripted answer. The same target is used again, so this also covers
  // saving over an existing file.
  dialogs->answer_path(target);
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args({{"sha256", digest}, {"size", image.size()}})),
            Json(target.string()));

  // With no checks given, the write itself fails; here the system's message gets a prefix that the
  // audio download does not add.
  dialogs->answer_path(dir.path() / "missing" / "x.bin");
  EXPECT_EQ(call("cloud_download_firmware_to_disk", args(Json::object())),
            fail("Failed to write firmware file: No such file or directory"));
}

TEST_F(CloudTransfersThroughDispatcher, SoundGeneration) {
  api.on("POST", "/v1/sound-generation", zelvo::testing::audio_answer("MP3!"));
  auto made = call("elevenlabs_generate_sound", {{"prompt", "wolf howl at midnight"}, {"durationSeconds", 2.5}});
  ASSERT_TRUE(made) << made.error();
  // Base64 of the four bytes "MP3!": the first three give TVAz, and the single byte left over
  // gives IQ and two padding signs.
  EXPECT_EQ((*made)["audio_b64"], "TVAzIQ==");
  // The same sound comes back twice, as base64 in the answer and as a file on disk, and the two
  // must hold the same bytes.
  const fs::path path = std::string((*made)["temp_path"]);
  EXPECT_EQ(path.parent_path(), dir.path() / "data" / "generated");
  EXPECT_EQ(read_file(path), "MP3!");
  EXPECT_TRUE(std::string((*made)["filename"]).starts_with("effect_"));
  const auto sent = api.requests().back();
  EXPECT_EQ(sent.header("xi-api-key"), "sk-test");
  // The keys come in alphabetical order, which makes this prefix stable. The text opens with fixed
  // wording and not with the user's prompt.
  EXPECT_TRUE(sent.body.starts_with(R"({"duration_seconds":2.5,"prompt_influence":0.3,"text":"POLICY FIXED)"));

  // Answers the same route anew, now with a refusal. The duration is left out of this call, as it
  // is optional.
  api.on("POST", "/v1/sound-generation", zelvo::testing::sound_service_refusal(401, "invalid_api_key"));
  EXPECT_EQ(call("elevenlabs_generate_sound", {{"prompt", "wolf howl"}}),
            fail("API key is invalid. Check ELEVEN_LABS_API_KEY in .env."));

  ::unsetenv("ELEVEN_LABS_API_KEY");
  // Cleared so that the check below shows the missing key being noticed before anything is sent.
  api.clear_requests();
  EXPECT_EQ(call("elevenlabs_generate_sound", {{"prompt", "wolf howl"}}), fail("ELEVEN_LABS_API_KEY not set in .env"));
  EXPECT_TRUE(api.requests().empty());

  ::setenv("ELEVEN_LABS_API_KEY", "sk-test", 1);
  // The key and the service are both good again, so the failing data directory is the only cause
  // left; its message is passed on unchanged.
  api.on("POST", "/v1/sound-generation", zelvo::testing::audio_answer("MP3!"));
  shell.set_app_data_dir(fail("no data directory here"));
  EXPECT_EQ(call("elevenlabs_generate_sound", {{"prompt", "wolf howl"}}), fail("no data directory here"));
}

}  // namespace
}  // namespace zelvo::lib::test
