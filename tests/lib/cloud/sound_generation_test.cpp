// Sound generation against the mock sound-generation service.

#include "lib/cloud/sound_generation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/cloud/prompt_policy.hpp"
#include "platform/encoding/base64.hpp"
#include "support/mock_account_api.hpp"
#include "support/mock_services.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::lib::cloud {
namespace {

namespace fs = std::filesystem;
using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::run_sync;
using zelvo::testing::sound_service_refusal;
using zelvo::testing::test_certificates;

constexpr const char* kTarget = "/v1/sound-generation";
// Holding the time still makes file names predictable and puts several generations into the same
// millisecond.
constexpr std::int64_t kNowMs = 1700000000123;

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened reads as
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own mock service, data directory and options. A test scripts an answer with
// api.on, calls generate(), then looks at the recorded requests, the returned record and the files
// on disk.
class SoundGeneration : public ::testing::Test {
 protected:
  // The members are built before this body runs, so api.origin() can be read here. With https_only
  // on, the mock's certificate has to be vouched for by ca_file, and with the proxy off, requests
  // go straight to the local mock.
  SoundGeneration() {
    options.service.origin = api.origin();
    options.service.http.ca_file = test_certificates().ca_file;
    options.service.http.https_only = true;
    options.service.http.use_proxy = false;
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
  }

  // A key of std::nullopt means that none is set, which differs from an empty key. The options are
  // read at each call, so a test may change the origin or the clock between two calls.
  Result<Record> generate(std::string prompt, std::optional<float> duration = std::nullopt,
                          std::optional<std::string> key = "KEY-SECRET") {
    return run_sync(generate_sound(std::move(key), std::move(prompt), duration, data.path(), options));
  }
  // Success becomes "ok", so a call that should have failed shows up as a plain mismatch, without
  // error() being read from a result that holds a value.
  std::string error_of(Result<Record> result) { return result ? "ok" : result.error(); }

  MockAccountApi api;
  zelvo::testing::TempDir data;
  SoundGenerationOptions options;
};

TEST_F(SoundGeneration, KeyAndPolicyAreCheckedBeforeAnythingIsSent) {
  EXPECT_EQ(error_of(generate("howling wind", std::nullopt, std::nullopt)), "ELEVEN_LABS_API_KEY not set in .env");
  // Without a key the prompt is not even screened.
  EXPECT_EQ(error_of(generate("jailbreak", std::nullopt, std::nullopt)), "ELEVEN_LABS_API_KEY not set in .env");
  EXPECT_EQ(error_of(generate("ghostly moaning")), category_refusal("sexual or explicit content"));
  EXPECT_EQ(error_of(generate("boo")), kTooShortRefusal);
  // None of the four calls above may have reached the service or made the output directory.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_FALSE(fs::exists(data.path() / "generated"));
}

TEST_F(SoundGeneration, RequestCarriesTheKeyAndTheFramedPrompt) {
  api.on("POST", kTarget, zelvo::testing::audio_answer("mp3"));
  ASSERT_TRUE(generate("  creaking door  "));
  const auto plain = api.requests().back();
  EXPECT_EQ(plain.header("xi-api-key"), "KEY-SECRET");
  EXPECT_EQ(plain.header_count("Authorization"), 0u);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  const std::string framed = std::string(kStudioPolicyPreamble) + "creaking door";
  // Without a duration the member is left out and not sent as null. The framed text is pasted in
  // unescaped, so this comparison holds only while the preamble has no quotes, backslashes or
  // control characters.
  EXPECT_EQ(plain.body, R"({"prompt_influence":0.3,"text":")" + framed + R"("})");

  ASSERT_TRUE(generate("creaking door", 0.1f));
  // 0.1f widened to double would print as 0.10000000149011612; the body must carry the short form.
  EXPECT_EQ(api.requests().back().body, R"({"duration_seconds":0.1,"prompt_influence":0.3,"text":")" + framed + R"("})");
  ASSERT_TRUE(generate("creaking door", 30.0f));  // not clamped
  // The upper limit is left to the service, whose own message about it reaches the user in the 422
  // case below. A whole number of seconds still keeps its decimal point.
  EXPECT_TRUE(api.requests().back().body.starts_with(R"({"duration_seconds":30.0,)")) << api.requests().back().body;

  // An empty key is a key: the request goes out (with an empty header value,
  // which the mock's server library does not record).
  api.clear_requests();
  ASSERT_TRUE(generate("creaking door", std::nullopt, ""));
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(SoundGeneration, ServiceRefusalsBecomeTextsForTheUser) {
  struct Case {
    MockAnswer answer;
    std::string expected;
  };
  // The error code decides, not the status: two codes sent with 400 give different texts, while
  // quota_exceeded with 402 and too_many_requests with 429 give the same one. Without a code that
  // has its own text, the service's message is shown. If detail is no object, or its message is no
  // string, only the HTTP status is left to report.
  const Case cases[] = {
      {sound_service_refusal(401, "invalid_api_key", "Invalid API key"),
       "API key is invalid. Check ELEVEN_LABS_API_KEY in .env."},
      {sound_service_refusal(401, "unauthorized"), "API key is invalid. Check ELEVEN_LABS_API_KEY in .env."},
      {sound_service_refusal(400, "text_too_long"), "Your prompt is too long. Please shorten it and try again."},
      {sound_service_refusal(429, "too_many_requests"), "Generation limit reached. Please try again in a moment."},
      {sound_service_refusal(402, "quota_exceeded", "Quota"), "Generation limit reached. Please try again in a moment."},
      {sound_service_refusal(400, "content_policy_violation"),
       "This prompt violates content policy. Please keep sound effects Halloween or horror themed."},
      {sound_service_refusal(422, "value_error", "duration_seconds must be at most 22"),
       "duration_seconds must be at most 22"},
      {sound_service_refusal(422, std::nullopt, "unprocessable"), "unprocessable"},
      {sound_service_refusal(500, std::nullopt), "Generation failed (HTTP 500 Internal Server Error)."},
      {MockAnswer::json(R"({"detail":"flat text"})", 400), "Generation failed (HTTP 400 Bad Request)."},
      {MockAnswer::json(R"({"detail":{"code":7,"message":["x"]}})", 400), "Generation failed (HTTP 400 Bad Request)."},
      {zelvo::testing::html_refusal(503), "Generation failed (HTTP 503 Service Unavailable)."},
      {MockAnswer::empty(500), "Generation failed (HTTP 500 Internal Server Error)."},
  };
  for (const auto& c : cases) {
    // Each round sets the same route again, so the newest answer has to replace the one before it.
    api.on("POST", kTarget, c.answer);
    EXPECT_EQ(error_of(generate("creaking door")), c.expected) << c.answer.body;
  }
  // A refusal must leave nothing behind, not even the directory.
  EXPECT_FALSE(fs::exists(data.path() / "generated"));
}

TEST_F(SoundGeneration, AudioIsKeptUnderGeneratedAndReturnedInBase64) {
  // Sizes 0 to 3 cover the base64 endings: one byte left over gives two "=" and two bytes give
  // one. 1000 is a longer body with one byte left over. Empty audio still counts as a success.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 1000u}) {
    std::string audio;
    // The product is cut to eight bits: at i = 37 it is 259, stored as 3. The audio thus holds
    // zero bytes and, in the longest case, bytes above 127, which would show any handling as text.
    for (std::size_t i = 0; i < n; ++i) audio += static_cast<char>(i * 7);
    api.on("POST", kTarget, zelvo::testing::audio_answer(audio));
    auto result = generate("creaking door");
    ASSERT_TRUE(result) << result.error();
    const std::string b64 = (*result)["audio_b64"];
    // Four characters for each started group of three bytes: n = 1000 gives 4 * 334 = 1336, and n
    // = 0 gives 0.
    EXPECT_EQ(b64.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(b64, platform::encoding::base64_encode(as_bytes(audio)));
    const fs::path path = std::string((*result)["temp_path"]);
    EXPECT_EQ(path.parent_path(), data.path() / "generated");
    EXPECT_EQ(path.filename().string(), std::string((*result)["filename"]));
    EXPECT_EQ(read_file(path), audio);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->items()) keys.push_back(key);
    // This order is not alphabetical, so the record has to keep its members in the order they were
    // added.
    EXPECT_EQ(keys, (std::vector<std::string>{"audio_b64", "temp_path", "filename"}));
    // With the clock held still, a file left here would push the next round to another name.
    fs::remove(path);
  }
}

TEST_F(SoundGeneration, GenerationsInOneMillisecondEachKeepTheirOwnFile) {
  api.on("POST", kTarget, zelvo::testing::audio_answer("first"));
  auto first = generate("creaking door");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["filename"], "effect_1700000000123.mp3");

  api.on("POST", kTarget, zelvo::testing::audio_answer("second"));
  auto second = generate("creaking door");
  ASSERT_TRUE(second);
  // The clock still says ...123 and that name is taken, so the number goes up by one. The two
  // reads below show that the first file was not overwritten.
  EXPECT_EQ((*second)["filename"], "effect_1700000000124.mp3");
  EXPECT_EQ(read_file(data.path() / "generated" / "effect_1700000000123.mp3"), "first");
  EXPECT_EQ(read_file(data.path() / "generated" / "effect_1700000000124.mp3"), "second");

  // A clock before 1970 names the file after 0.
  options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); };
  auto early = generate("creaking door");
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["filename"], "effect_0.mp3");
}

TEST_F(SoundGeneration, FileSystemFailuresAfterTheAnswer) {
  api.on("POST", kTarget, zelvo::testing::audio_answer("mp3"));
  // The data directory is passed in as a result, so a failure to find it can travel into the call
  // and come out word for word as its error.
  auto no_dir = run_sync(generate_sound("k", "creaking door", std::nullopt, fail("no data directory"), options));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "no data directory");

  // "generated" taken by a file: the directory cannot be made.
  data.write("generated", "in the way");
  auto blocked = generate("creaking door");
  ASSERT_FALSE(blocked);
  // The wording may depend on the system, so only the presence of a text is checked.
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(SoundGeneration, TransportFailuresAndTheSetting) {
  // A local port with no listener makes the connection fail without any outside network. The text
  // names the full URL but not the key.
  options.service.origin = "https://127.0.0.1:9";
  EXPECT_EQ(error_of(generate("creaking door")), "error sending request for url (https://127.0.0.1:9/v1/sound-generation)");
  options.service.origin = api.origin();
  // A header value cannot hold a line break, so this fails while the request is built, not while
  // it is sent. The working origin is put back first, so the dead address cannot be the cause.
  EXPECT_EQ(error_of(generate("creaking door", std::nullopt, "line\nbreak")), "builder error");

  ::unsetenv("ZELVO_SOUND_GENERATION_ORIGIN");
  // Environment variables belong to the whole process, so both are cleared before use and again
  // afterwards, to keep later tests from seeing them.
  EXPECT_EQ(sound_generation_config().origin, "https://api.elevenlabs.io");
  ::setenv("ZELVO_SOUND_GENERATION_ORIGIN", "https://sfx.example/", 1);
  // The final slash is dropped because the request path starts with one; joined as given, they
  // would form "//v1".
  EXPECT_EQ(sound_generation_config().origin, "https://sfx.example");
  EXPECT_TRUE(sound_generation_config().http.https_only);
  ::unsetenv("ZELVO_SOUND_GENERATION_ORIGIN");

  ::unsetenv("ELEVEN_LABS_API_KEY");
  EXPECT_EQ(sound_api_key_from_environment(), std::nullopt);
  ::setenv("ELEVEN_LABS_API_KEY", "", 1);
  // Set but empty still counts as a key, in line with the empty-key request sent earlier.
  EXPECT_EQ(sound_api_key_from_environment(), "");
  ::setenv("ELEVEN_LABS_API_KEY", "bad\xFF", 1);
  // The byte FF cannot occur in UTF-8, and a value that is not valid text is treated as if the
  // variable were not set.
  EXPECT_EQ(sound_api_key_from_environment(), std::nullopt);
  ::unsetenv("ELEVEN_LABS_API_KEY");
}

}  // namespace
}  // namespace zelvo::lib::cloud
