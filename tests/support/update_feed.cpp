/*
 * Builds the parts of a signed update and serves them through the mock API. A SigningKey turns a
 * package's bytes into signature text, make_package packs a file list into a compressed tar, and
 * write_install lays out such a list on disk. UpdateFeed registers one check route per current
 * version, answering with release JSON, and a single package route shared by all releases.
 * Signature and package are not compared, so a test can publish a pair that does not match.
 */
#include "update_feed.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/encoding/base64.hpp"

namespace zelvo::testing {
namespace {

std::string two_line(const std::string& comment, const Bytes& data) {
  return "untrusted comment: " + comment + "\n" + platform::encoding::base64_encode(data) + "\n";
}

// Writes the id's bytes last to first, as a little-endian number reads in hex: bytes 01 02 03 04
// 05 06 07 08 give "0807060504030201".
std::string id_text(const std::array<std::uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += digits[*it >> 4];
    text += digits[*it & 15];
  }
  return text;
}

}  // namespace

// Owns the key. EVP_PKEY_free accepts null, so a constructor that throws after a failed keygen
// still cleans up.
struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  std::array<std::uint8_t, 8> id{};
  ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (impl_->key == nullptr || RAND_bytes(impl_->id.data(), 8) != 1) throw std::runtime_error("ed25519 keygen failed");
}
// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from key holds
// no Impl and must not sign or export.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

// The encoded data is 2 + 8 + 32 = 42 bytes: the tag, the key id in stored order, then the raw
// public key.
std::string SigningKey::public_text() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, raw.data(), &size) != 1) throw std::runtime_error("no public key");
  Bytes data{'E', 'd'};
  data.insert(data.end(), impl_->id.begin(), impl_->id.end());
  data.insert(data.end(), raw.begin(), raw.end());
  return two_line("zelvo test update key " + id_text(impl_->id), data);
}

std::string SigningKey::public_base64() const { return platform::encoding::base64_encode(as_bytes(public_text())); }

// Signs the package bytes directly: no digest name is passed because Ed25519 does its own hashing,
// which also requires the one-shot EVP_DigestSign call. The data is 2 + 8 + 64 = 74 bytes, and the
// finished two-line text is base64-encoded a second time.
std::string SigningKey::sign(ByteView package) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, impl_->key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, package.data(), package.size()) != 1) {
    throw std::runtime_error("ed25519 signing failed");
  }
  Bytes data{'E', 'd'};
  data.insert(data.end(), impl_->id.begin(), impl_->id.end());
  data.insert(data.end(), signature.begin(), signature.end());
  const auto text = two_line("signature from zelvo test update key " + id_text(impl_->id), data);
  return platform::encoding::base64_encode(as_bytes(text));
}

std::vector<PackageFile> app_files(const std::string& version) {
  return {
      {"install.json", nlohmann::json{{"package", "zelvo-control-center"}, {"version", version}}.dump() + "\n", 0644},
      {"zelvo-control-center", "#!/bin/sh\necho 'zelvo-control-center " + version + "'\n", 0755},
      {"resources/README.md", "resources of " + version + "\n", 0644},
  };
}

// Packs into a fixed memory buffer and starts over with one four times larger when a step fails: 1
// MiB, then 4 MiB, then 16 MiB.
Bytes make_package(const std::vector<PackageFile>& files) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  Bytes out(1 << 20);
  std::size_t used = 0;
  for (;;) {
    if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
      throw std::runtime_error("cannot open the package in memory");
    }
    bool ok = true;
    for (const auto& file : files) {
      std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
      archive_entry_set_pathname(entry.get(), file.path.c_str());
      archive_entry_set_perm(entry.get(), file.mode);
      if (file.symlink) {
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), file.content.c_str());
        // A link is a header only; its content is the target path, so no data follows.
        ok = ok && archive_write_header(a.get(), entry.get()) == ARCHIVE_OK;
        continue;
      }
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.content.size()));
      ok = ok && archive_write_header(a.get(), entry.get()) == ARCHIVE_OK &&
           archive_write_data(a.get(), file.content.data(), file.content.size()) ==
               static_cast<la_ssize_t>(file.content.size());
    }
    // Closing flushes the compressor and the end of the archive, so it can still run out of room,
    // and `used` is final only after it.
    ok = ok && archive_write_close(a.get()) == ARCHIVE_OK;
    if (ok) break;
    // The buffer was too small: start again with a larger one.
    a.reset(archive_write_new());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    out.resize(out.size() * 4);
  }
  out.resize(used);
  return out;
}

void write_install(const std::filesystem::path& dir, const std::vector<PackageFile>& files) {
  for (const auto& file : files) {
    const auto path = dir / file.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.content;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(file.mode));
  }
}

// The braces stay literal for the client to fill in; linux, x86_64 and 0.1.25 lead to the route
// answer_check registers for 0.1.25.
std::string UpdateFeed::endpoint_template() const {
  return api_.origin() + "/app/update/{{target}}/{{arch}}/{{current_version}}";
}

void UpdateFeed::publish(const std::string& current, const std::string& version, const Bytes& package,
                         const std::string& signature, std::optional<std::string> notes,
                         std::optional<std::string> date) {
  nlohmann::json release = {{"version", version}};
  if (notes) release["notes"] = *notes;
  if (date) release["pub_date"] = *date;
  release["platforms"] = {{"linux-x86_64", {{"url", package_url()}, {"signature", signature}}}};
  answer_check(current, MockAnswer::json(release.dump()));
  MockAnswer file;
  file.body.assign(package.begin(), package.end());
  file.content_type = "application/gzip";
  api_.on("GET", "/packages/app.tar.gz", std::move(file));
}

// The version is the last part of an exactly matched target, so each current version needs its own
// call.
void UpdateFeed::answer_check(const std::string& current, MockAnswer answer) {
  api_.on("GET", std::string(kFeedPath) + current, std::move(answer));
}

// Replaces the route publish() sets, so call it afterwards. For a 1000-byte package and `bytes`
// 400, the answer announces 1000 and sends 400.
void UpdateFeed::cut_package_after(const Bytes& package, std::size_t bytes) {
  MockAnswer file;
  file.body.assign(package.begin(), package.end());
  file.content_type = "application/gzip";
  file.cut_after = bytes;
  api_.on("GET", "/packages/app.tar.gz", std::move(file));
}

}  // namespace zelvo::testing
