#pragma once

// What the local file commands (file_bodies.cpp) take from the rest of the
// program: the dialogs they show and the key material of show files.

#include <memory>
#include <string_view>

#include "platform/common/result.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "show_container/show_container.hpp"

namespace zelvo::lib {

// The dialogs every file command shows, process-wide: the setup hook installs
// the GTK ones, tests a scripted double. Safe to call from any thread.
void set_file_dialogs(std::shared_ptr<platform::dialogs::Dialogs> dialogs);
std::shared_ptr<platform::dialogs::Dialogs> file_dialogs();

// The answer of a file command when no dialogs were installed.
inline constexpr std::string_view kNoFileDialogs = "file dialogs are not set up";

// Setting: the key material show files are sealed under, 32 bytes in padded
// standard base64. Unset or empty: the material built into the program, which
// every installation shares.
inline constexpr std::string_view kShowContainerKeySetting = "ZELVO_SHOW_CONTAINER_KEY";

// The setting's material, or "ZELVO_SHOW_CONTAINER_KEY must be 32 bytes in padded
// base64" when it is set to anything else.
Result<show_container::KeyMaterial> show_container_key_material();

}  // namespace zelvo::lib
