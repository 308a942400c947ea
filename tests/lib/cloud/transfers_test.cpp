// Presigned uploads, the two catalogues and downloads, against the mock
// services.

#include <gtest/gtest.h>

#include <string>

#include "lib/cloud/commands.hpp"
#include "lib/cloud/downloads.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/encoding/hex.hpp"
#include "cloud_test_support.hpp"
#include "support/mock_account_api.hpp"
#include "support/mock_services.hpp"

namespace zelvo::lib::cloud {
namespace {

using zelvo::testing::MockAccountApi;
using zelvo::testing::MockAnswer;
using zelvo::testing::presigned_target;
using zelvo::testing::presigned_url;
using zelvo::testing::run_sync;
using zelvo::testing::test_certificates;

using test::config_for;
using test::text_of;


// Copies by length and not up to a NUL, so contents with zero bytes stay whole.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs the upload directly with a config made for the mock, so no environment variables are
// involved. The mock is declared first because the config is built from it.
class Uploads : public ::testing::Test {
 protected:
  // The extra expires_in member shows that unknown fields in the answer are ignored. The caller
  // scripts the PUT itself, so each test can choose how storage replies.
  void answer_upload_url(const std::string& object) {
    api.on("POST", "/api/storage/upload-url",
           MockAnswer::json(R"({"expires_in":900,"upload_url":")" + presigned_url(api, object) + R"("})"));
  }
  // Runs the whole upload to its end and flattens the result to one string: the JSON answer, or
  // the message after "error: ".
  std::string upload(std::string key, std::string_view contents) {
    return text_of(run_sync(upload_to_storage(std::move(key), bytes_of(contents), "tok", config)));
  }

  MockAccountApi api;
  ApiConfig config = config_for(api);
};

TEST_F(Uploads, AsksForTheUrlThenPutsTheBytesThereWithoutTheToken) {
  answer_upload_url("studio/Ghost.mp3");
  api.on("PUT", presigned_target("studio/Ghost.mp3"), MockAnswer::json("<ok/>"));
  // The length is given because the literal holds a NUL: without it the string would end after
  // "ID3". Counted out, that is 3 letters, 1 NUL, 2 high bytes and 5 for " tail", so 11, which
  // returns below as size and Content-Length.
  const std::string contents("ID3\0\xff\xfb tail", 11);
  EXPECT_EQ(upload("studio/Ghost.mp3", contents), R"({"key":"studio/Ghost.mp3","size":11,"last_modified":0})");

  const auto requests = api.requests();
  // Fatal, because the lines below index both requests; it also rules out a retry or any extra
  // call.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"path":"studio/Ghost.mp3","content_type":"audio/mpeg"})");
  // The account token belongs to the API request only; the last check makes sure it is not passed
  // on to the storage host, whose URL carries its own signature.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  const auto& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, presigned_target("studio/Ghost.mp3"));  // the signature untouched
  EXPECT_EQ(put.body, contents);
  EXPECT_EQ(put.header("Content-Type"), "audio/mpeg");
  // The length is declared up front and the body is not sent chunked, which the next line
  // confirms.
  EXPECT_EQ(put.header("Content-Length"), "11");
  EXPECT_EQ(put.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(put.header_count("Authorization"), 0u);
}

// No bytes is a valid upload: the PUT is still made, with a Content-Length of 0 and not without
// the header.
TEST_F(Uploads, AnEmptyFileIsAnEmptyBody) {
  answer_upload_url("e.mp3");
  api.on("PUT", presigned_target("e.mp3"), MockAnswer::empty(200));
  EXPECT_EQ(upload("e.mp3", ""), R"({"key":"e.mp3","size":0,"last_modified":0})");
  EXPECT_EQ(api.requests().back().body, "");
  EXPECT_EQ(api.requests().back().header("Content-Length"), "0");
}

TEST_F(Uploads, RefusalsQuoteTheirBodies) {
  api.on("POST", "/api/storage/upload-url", MockAnswer::json("quota reached", 403));
  EXPECT_EQ(upload("k.mp3", "x"), "error: Failed to get upload URL (HTTP 403 Forbidden): quota reached");

  // The connection ends after 3 bytes of the refusal's body. The status is still reported, but the
  // quoted part is left empty and does not show the fragment "quo".
  MockAnswer cut = MockAnswer::json("quota reached", 403);
  cut.cut_after = 3;
  api.on("POST", "/api/storage/upload-url", cut);
  EXPECT_EQ(upload("k.mp3", "x"), "error: Failed to get upload URL (HTTP 403 Forbidden): ");

  // The address is now granted, so this refusal comes from the PUT and has its own wording.
  answer_upload_url("k.mp3");
  api.on("PUT", presigned_target("k.mp3"), MockAnswer::json("<Error>SignatureDoesNotMatch</Error>", 403));
  EXPECT_EQ(upload("k.mp3", "x"), "error: Upload failed (HTTP 403 Forbidden): <Error>SignatureDoesNotMatch</Error>");

  // Successful answers that hold no usable address: the field is missing, there is no body at all,
  // or the field is a number.
  for (const char* body : {R"({"url":"x"})", "", R"({"upload_url":5})"}) {
    // Cleared in each round, so the count of 1 below covers this round's POST alone.
    api.clear_requests();
    api.on("POST", "/api/storage/upload-url", MockAnswer::json(body));
    EXPECT_EQ(upload("k.mp3", "x"), "error: error decoding response body") << body;
    EXPECT_EQ(api.requests().size(), 1u) << "nothing is put after an unreadable answer";
  }
}

TEST_F(Uploads, AnUnreachableStorageUrlNamesThatUrl) {
  // Nothing is expected to listen on this loopback port. The POST succeeds, so the error must name
  // the storage address, with its query, and not the API's.
  api.on("POST", "/api/storage/upload-url", MockAnswer::json(R"({"upload_url":"https://127.0.0.1:9/b/k?sig=1"})"));
  EXPECT_EQ(upload("k.mp3", "x"), "error: error sending request for url (https://127.0.0.1:9/b/k?sig=1)");
}

class Catalogues : public ::testing::Test {
 protected:
  std::string firmware(std::string variant) { return text_of(run_sync(cloud_get_firmware_latest(std::move(variant), config))); }

  MockAccountApi api;
  ApiConfig config = config_for(api);
};

TEST_F(Catalogues, FirmwareLatestIsReadWithoutTheAccount) {
  // Members come in another order, with an unknown "channel" added. The command writes its own
  // fixed order, drops the unknown one and gives null for the two that were not sent.
  api.on("GET", "/firmware/latest?variant=zelvo-v2-esp32s3-secure",
         MockAnswer::json(R"({"size":1024,"sha256":"ab","variant":"zelvo-v2-esp32s3-secure","url":"https://f/x.bin",)"
                          R"("version":"2.1.0","channel":"stable"})"));
  EXPECT_EQ(firmware("zelvo-v2-esp32s3-secure"),
            R"({"version":"2.1.0","url":"https://f/x.bin","variant":"zelvo-v2-esp32s3-secure","sha256":"ab",)"
            R"("size":1024,"release_notes":null,"released_at":null})");
  // The lookup is public, so no token and no body may be sent.
  const auto seen = api.only_request();
  EXPECT_EQ(seen.header_count("Authorization"), 0u);
  EXPECT_EQ(seen.body, "");
}

TEST_F(Catalogues, FirmwareLatestFailures) {
  // The smallest answer that is accepted: the five required members without release_notes and
  // released_at.
  const std::string ok = R"({"version":"1","url":"u","variant":"v","sha256":"s","size":1})";
  struct Case {
    const char* variant;
    std::string target;
    MockAnswer answer;
    std::string expected;
  };
  // The status is judged before the body: a complete record with status 500 still fails, and a 404
  // becomes not_found. A missing size and a size of -1 both count as unreadable. The variant in
  // the answer is not compared with the one asked for: "a b/c" gets back a record for "v".
  const Case cases[] = {
      {"v", "/firmware/latest?variant=v", MockAnswer::json(R"({"error":"no release"})", 404), "error: not_found"},
      {"v", "/firmware/latest?variant=v", MockAnswer::json(ok, 500), "error: HTTP 500 Internal Server Error"},
      {"v", "/firmware/latest?variant=v", MockAnswer::json(R"({"version":"1","url":"u","variant":"v","sha256":"s"})"),
       "error: error decoding response body"},
      {"v", "/firmware/latest?variant=v",
       MockAnswer::json(R"({"version":"1","url":"u","variant":"v","sha256":"s","size":-1})"),
       "error: error decoding response body"},
      {"a b/c", "/firmware/latest?variant=a%20b%2Fc", MockAnswer::json(ok),
       R"({"version":"1","url":"u","variant":"v","sha256":"s","size":1,"release_notes":null,"released_at":null})"},
      {"", "/firmware/latest?variant=", MockAnswer::json(ok, 404), "error: not_found"},
  };
  // Several rows share one target, so each registers its answer just before the call and replaces
  // the one before it.
  for (const auto& c : cases) {
    api.on("GET", c.target, c.answer);
    EXPECT_EQ(firmware(c.variant), c.expected) << c.target;
    EXPECT_EQ(api.requests().back().target, c.target);
  }

  // Works on a copy, so the fixture's config keeps pointing at the mock.
  ApiConfig closed = config;
  closed.origin = "https://127.0.0.1:9";
  // The address in the message is the encoded one, with the space as %20.
  EXPECT_EQ(text_of(run_sync(cloud_get_firmware_latest("a b", closed))),
            "error: error sending request for url (https://127.0.0.1:9/firmware/latest?variant=a%20b)");
}

TEST(SoundCatalogue, ServedOverPlainHttpAndPassedOnUnchanged) {
  // The config is built by hand here, with only the plain HTTP origin and no proxy, as there is no
  // certificate to trust.
  MockAccountApi catalogue(MockAccountApi::Options{.tls = false});
  ApiConfig config;
  config.origin = catalogue.origin();
  config.http.use_proxy = false;
  const auto list = [&] { return text_of(run_sync(fetch_mp3_list(config))); };

  // The doubled "howl.mp3" and the empty name come back in place: the list is neither sorted,
  // filtered nor made unique.
  catalogue.on("GET", "/mp3/files.json", MockAnswer::json(R"(["howl.mp3","doors/creak.mp3","","howl.mp3"])"));
  EXPECT_EQ(list(), R"(["howl.mp3","doors/creak.mp3","","howl.mp3"])");
  EXPECT_EQ(catalogue.only_request().header_count("Authorization"), 0u);

  catalogue.on("GET", "/mp3/files.json", MockAnswer::json("[]"));
  EXPECT_EQ(list(), "[]");
  // An object in place of the list, a list with one number in it, and text that is no JSON. One
  // bad entry fails the whole list; it is not skipped.
  for (const char* body : {R"({"files":[]})", R"(["a.mp3",3])", "not json"}) {
    catalogue.on("GET", "/mp3/files.json", MockAnswer::json(body));
    EXPECT_EQ(list(), "error: error decoding response body") << body;
  }
  // The body alone would be a valid empty list, so this shows that the status decides.
  catalogue.on("GET", "/mp3/files.json", MockAnswer::json("[]", 404));
  EXPECT_EQ(list(), "error: HTTP 404 Not Found");
}

TEST(SoundCatalogue, OriginSettingWithCompiledDefault) {
  ::unsetenv("ZELVO_SOUND_CATALOGUE_ORIGIN");
  // The variable has just been removed, so this is the built-in origin and not one left over from
  // the environment.
  EXPECT_EQ(sound_catalogue_config().origin, "https://sounds.zelvo.example");
  ::setenv("ZELVO_SOUND_CATALOGUE_ORIGIN", "http://10.0.0.5:8080/", 1);
  // The setting is read on each call, so the new value counts at once. Its trailing slash is
  // removed, so that a path starting with a slash can be joined on without doubling it.
  const auto config = sound_catalogue_config();
  EXPECT_EQ(config.origin, "http://10.0.0.5:8080");
  // An origin set as plain http must stay usable, so the client may not insist on TLS.
  EXPECT_FALSE(config.http.https_only);
  ::unsetenv("ZELVO_SOUND_CATALOGUE_ORIGIN");
}

class Downloads : public ::testing::Test {
 protected:
  // Both outcomes are prefixed, so an empty body ("bytes: ") can't be mistaken for a failure.
  std::string fetch(std::string url) {
    auto bytes = run_sync(download(std::move(url), config.http));
    return bytes ? "bytes: " + std::string(as_text(*bytes)) : "error: " + bytes.error();
  }

  MockAccountApi storage;
  ApiConfig config = config_for(storage);
};

TEST_F(Downloads, FetchesTheUrlAsPassedWithNothingAdded) {
  storage.on("GET", presigned_target("mp3s/a.mp3"), zelvo::testing::file_answer("ID3 data"));
  EXPECT_EQ(fetch(presigned_url(storage, "mp3s/a.mp3")), "bytes: ID3 data");
  // Must come before the second download, since it expects exactly one request so far.
  const auto seen = storage.only_request();
  EXPECT_EQ(seen.header_count("Authorization"), 0u);
  EXPECT_EQ(seen.header("Content-Type"), std::nullopt);

  storage.on("GET", "/empty", MockAnswer::empty(200));
  EXPECT_EQ(fetch(storage.origin() + "/empty"), "bytes: ");
}

TEST_F(Downloads, Failures) {
  // The body of a refused download is not quoted, unlike that of a refused upload.
  storage.on("GET", "/denied", MockAnswer::json("<Error>AccessDenied</Error>", 403));
  EXPECT_EQ(fetch(storage.origin() + "/denied"), "error: Download failed (HTTP 403 Forbidden)");
  // 599 has no standard reason phrase, so a placeholder stands where "Forbidden" was above.
  storage.on("GET", "/odd", MockAnswer::json("", 599));
  EXPECT_EQ(fetch(storage.origin() + "/odd"), "error: Download failed (HTTP 599 <unknown status code>)");
  // Only 4 of the 10 bytes arrive. A short body must be an error, never a shorter file, because
  // the audio download has no checksum to notice the loss.
  MockAnswer cut = zelvo::testing::file_answer("0123456789");
  cut.cut_after = 4;
  storage.on("GET", "/cut", cut);
  EXPECT_EQ(fetch(storage.origin() + "/cut"), "error: error decoding response body");
  EXPECT_EQ(fetch(""), "error: builder error");
  EXPECT_EQ(fetch("https://127.0.0.1:9/x"), "error: error sending request for url (https://127.0.0.1:9/x)");
}

TEST(FirmwareImageCheck, SizeAndChecksumEachCheckedWhenGiven) {
  // 20 bytes long, which makes 20 the accepted size in the table and 21 the wrong one.
  const Bytes image = bytes_of("firmware image bytes");
  const std::string digest = platform::encoding::hex_encode(*platform::crypto::sha256(image));
  // The same checksum in capitals, to show that the comparison ignores the case of the hex digits.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong_size =
      "The downloaded firmware image has 20 bytes but the catalogue lists 21 bytes, so it was not saved.";
  const std::string wrong_sum =
      "The downloaded firmware image does not match the catalogue's SHA-256 checksum, so it was not saved.";
  struct Case {
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    std::string expected;  // empty: accepted
  };
  // An absent value skips its check, so either can be given alone. Each refused row has a single
  // fault; which message wins when both are wrong is not fixed here.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {digest, 20, ""},
      {upper, std::nullopt, ""},
      {std::nullopt, 21, wrong_size},
      {digest, 21, wrong_size},
      {std::string(64, '0'), 20, wrong_sum},
      {"", std::nullopt, wrong_sum},
  };
  for (const auto& c : cases) {
    const auto checked = check_firmware_image(image, c.sha256, c.size);
    // Maps an accepted image to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.sha256.value_or("-");
  }
}

}  // namespace
}  // namespace zelvo::lib::cloud
