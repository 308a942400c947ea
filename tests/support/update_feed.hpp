#pragma once

// A signed update feed for tests of the application's updater: an Ed25519
// signing key made in memory, update packages (tar.gz) built from a list of
// files, and a feed served over HTTPS on 127.0.0.1 by the mock account API
// (its test CA: test_certificates().ca_file).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mock_account_api.hpp"
#include "platform/common/bytes.hpp"

namespace zelvo::testing {

class SigningKey {
 public:
  SigningKey();  // a fresh key pair with a random key id
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The public key's two-line text, and that text as base64 (how the
  // application context carries it).
  std::string public_text() const;
  std::string public_base64() const;
  // The signature of `package` as the feed carries it: base64 of its two-line text.
  std::string sign(ByteView package) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct PackageFile {
  std::string path;  // inside the package, relative
  std::string content;
  unsigned mode = 0644;
  bool symlink = false;  // a symbolic link to `content`
};

// The files of an installed copy at `version`: install.json, a program (a
// small shell script standing in for the real one) and a resource.
std::vector<PackageFile> app_files(const std::string& version);
// Those files as an update package (a gzip-compressed tar).
Bytes make_package(const std::vector<PackageFile>& files);
// Writes the files into `dir` as an installed copy.
void write_install(const std::filesystem::path& dir, const std::vector<PackageFile>& files);

// The path template of the application's feed.
inline constexpr const char* kFeedPath = "/app/update/linux/x86_64/";

class UpdateFeed {
 public:
  UpdateFeed() = default;

  // "https://127.0.0.1:<port>/app/update/{{target}}/{{arch}}/{{current_version}}".
  std::string endpoint_template() const;
  std::string origin() const { return api_.origin(); }
  std::string package_url() const { return api_.origin() + "/packages/app.tar.gz"; }

  // The feed answers checks from `current` with this release and serves its package.
  void publish(const std::string& current, const std::string& version, const Bytes& package,
               const std::string& signature, std::optional<std::string> notes = "Fixes.",
               std::optional<std::string> date = "2026-12-01 10:00:00");
  // The feed answers checks from `current` with `answer` (a 204, a broken release…).
  void answer_check(const std::string& current, MockAnswer answer);
  // The package's download sends only the first `bytes` of what it announces.
  void cut_package_after(const Bytes& package, std::size_t bytes);

  MockAccountApi& api() { return api_; }

 private:
  MockAccountApi api_;
};

}  // namespace zelvo::testing
