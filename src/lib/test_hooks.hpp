#pragma once

// Settings that exist for the test suites only: files of certificate
// authorities and keys the tests make, scripted dialog answers, a record of
// opened URLs. They are read from the launching environment (never from a .env
// file) and only by builds made with ZELVO_TEST_HOOKS, the default for a
// development tree; `make install` and scripts/package-app build without it, so
// an installed copy ignores every one of them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::lib {

inline constexpr std::string_view kApiCaFileHook = "ZELVO_API_CA_FILE";
inline constexpr std::string_view kUpdateCaFileHook = "ZELVO_UPDATE_CA_FILE";
inline constexpr std::string_view kUpdatePublicKeyFileHook = "ZELVO_UPDATE_PUBLIC_KEY_FILE";
inline constexpr std::string_view kDialogScriptHook = "ZELVO_DIALOG_SCRIPT";
inline constexpr std::string_view kOpenerRecordHook = "ZELVO_OPENER_RECORD";

inline constexpr std::array<std::string_view, 5> kTestHooks = {
    kApiCaFileHook, kUpdateCaFileHook, kUpdatePublicKeyFileHook, kDialogScriptHook, kOpenerRecordHook};

// Whether this build honours the test hooks at all.
bool test_hooks_built();

// The hook's non-empty value in a build that honours it; nothing otherwise.
std::optional<std::string> test_hook(std::string_view name);

}  // namespace zelvo::lib
