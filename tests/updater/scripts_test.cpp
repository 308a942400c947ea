// The release scripts and the application agree on the signature format: a
// key made and a package signed by scripts/update-keygen and scripts/update-sign
// verify in the updater, and a changed package does not.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "updater/signature.hpp"

namespace zelvo::updater {
namespace {

std::string run_script(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ReleaseScripts, SignaturesOfTheScriptsVerifyInTheUpdater) {
  testing::TempDir dir;
  const std::string scripts = ZELVO_SOURCE_DIR "/scripts/";
  const auto key = dir.path() / "update.key";
  const auto pub = dir.path() / "update.pub";
  ASSERT_EQ(std::system((scripts + "update-keygen " + key.string() + " " + pub.string() + " 2>/dev/null").c_str()), 0);
  const std::string package = "package bytes\n";
  const auto package_file = dir.write("package.tar.gz", package);
  const auto signature = run_script(scripts + "update-sign " + key.string() + " " + package_file.string());
  ASSERT_FALSE(signature.empty());

  std::ifstream in(pub);
  std::stringstream text;
  text << in.rdbuf();
  auto public_key = read_key_text(text.str());
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_TRUE(verify_package(*public_key, signature, as_bytes(package)));
  EXPECT_FALSE(verify_package(*public_key, signature, as_bytes("package bytes?\n")));
}

}  // namespace
}  // namespace zelvo::updater
