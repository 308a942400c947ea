// A signed update feed as a program, for end-to-end runs of the application's
// updater (tests/e2e/lib/update-feed.mjs starts it).
//
//   zelvo-update-feed --dir <scratch folder> [--current 0.1.25] [--version 0.1.26]
//                     [--install-from <built program>] [--no-update]
//
// Makes a signing key, a package of the offered version signed with it, and
// serves the feed over HTTPS on 127.0.0.1 with a test CA. With --install-from
// it also lays out an installed copy of the running version in <dir>/install
// (the given program, its resources and install.json) for the application to
// run from and replace. --no-update answers every check with 204. Prints one
// JSON line, {origin, caFile, publicKeyFile, program, install, version}, then
// serves until its standard input closes.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "update_feed.hpp"

namespace fs = std::filesystem;
using namespace zelvo::testing;

int main(int argc, char** argv) {
  std::string dir, current = "0.1.25", version = "0.1.26", install_from;
  bool no_update = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "zelvo-update-feed: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--dir") {
      dir = value();
    } else if (arg == "--current") {
      current = value();
    } else if (arg == "--version") {
      version = value();
    } else if (arg == "--install-from") {
      install_from = value();
    } else if (arg == "--no-update") {
      no_update = true;
    } else {
      std::cerr << "zelvo-update-feed: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "zelvo-update-feed: --dir is required\n";
    return 2;
  }
  fs::create_directories(dir);

  SigningKey key;
  const fs::path key_file = fs::path(dir) / "update-key.pub";
  std::ofstream(key_file) << key.public_text();

  UpdateFeed feed;
  if (no_update) {
    feed.answer_check(current, MockAnswer::empty(204));
  } else {
    const auto package = make_package(app_files(version));
    feed.publish(current, version, package, key.sign(package), "Faster pairing.\nFixes a crash on start.");
  }

  nlohmann::json out = {{"origin", feed.origin()},
                        {"caFile", test_certificates().ca_file},
                        {"publicKeyFile", key_file.string()},
                        {"program", nullptr},
                        {"install", nullptr},
                        {"version", version}};
  if (!install_from.empty()) {
    const fs::path install = fs::path(dir) / "install";
    fs::create_directories(install);
    const fs::path program = install / "zelvo-control-center";
    fs::copy_file(install_from, program, fs::copy_options::overwrite_existing);
    const fs::path resources = fs::path(install_from).parent_path() / "resources";
    if (fs::exists(resources)) {
      fs::copy(resources, install / "resources", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    std::ofstream(install / "install.json") << nlohmann::json{{"package", "zelvo-control-center"}, {"version", current}}.dump()
                                            << "\n";
    out["install"] = install.string();
    out["program"] = program.string();
  }
  std::cout << out.dump() << std::endl;

  // Serves until the test is done with it.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
