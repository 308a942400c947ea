/*
 * Checks what application_context() hands the shell: identity, window, updater, permissions,
 * content policy, page settings, assets and icons. Each test builds its own context and compares
 * it with literal values, so a deliberate change of such a value has to be made here as well.
 * ZELVO_UPDATE_ORIGIN and ZELVO_SIGN_IN_ORIGIN take effect when a context is built; the tests that
 * set them unset them again, since the environment belongs to the whole process.
 */
#include "lib/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/settings.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/log/log.hpp"

namespace {

namespace lib = zelvo::lib;

TEST(AppContext, IdentityWindowAndUpdater) {
  ::unsetenv("ZELVO_UPDATE_ORIGIN");
  const auto context = lib::application_context();
  EXPECT_EQ(context.product_name, "Zelvo Control Voduro");
  EXPECT_EQ(context.version, "0.1.25");
  EXPECT_EQ(context.identifier, "com.zelvo.controlcenter");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Zelvo Control Voduro");
  EXPECT_EQ(context.window.page, "index.html");
  EXPECT_EQ(context.window.width, 1440);
  EXPECT_EQ(context.window.height, 920);
  EXPECT_EQ(context.window.min_width, 1100);
  EXPECT_EQ(context.window.min_height, 720);
  EXPECT_TRUE(context.window.resizable);

  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_EQ(context.updater.endpoints[0],
            "https://updates.zelvo.example/app/update/{{target}}/{{arch}}/{{current_version}}");
  ::setenv("ZELVO_UPDATE_ORIGIN", "https://feed.test", 1);
  EXPECT_EQ(lib::application_context().updater.endpoints[0],
            "https://feed.test/app/update/{{target}}/{{arch}}/{{current_version}}");
  ::unsetenv("ZELVO_UPDATE_ORIGIN");
}

// The key is base64 twice over. Its 152 characters decode to 152 / 4 * 3 = 114 bytes, which are
// two lines of 56 characters with a line break after each. The second line decodes again to 56 / 4
// * 3 = 42 bytes, beginning with Ed.
TEST(AppContext, UpdateKeyIsTheTwoLineTextOfAnEd25519Key) {
  const auto key = lib::application_context().updater.public_key;
  ASSERT_EQ(key.size(), 152u);
  auto text = zelvo::platform::encoding::base64_decode(key);
  ASSERT_TRUE(text) << text.error();
  const std::string s(text->begin(), text->end());
  const auto newline = s.find('\n');
  ASSERT_EQ(newline, 56u);
  ASSERT_EQ(s.size(), 56u + 1 + 56 + 1);
  EXPECT_EQ(s.back(), '\n');
  // The second line starts at 57, just past the first line break, and the length of 56 leaves its
  // own line break out.
  auto raw = zelvo::platform::encoding::base64_decode(s.substr(57, 56));
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ((*raw)[0], 'E');
  EXPECT_EQ((*raw)[1], 'd');
}

TEST(AppContext, PermissionsAllowTheDefaultSetsOnly) {
  const auto context = lib::application_context();
  const auto& allowed = context.permissions.allowed_shell_commands;
  EXPECT_EQ(allowed.size(), 97u);
  // A set drops duplicates, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), 97u);

  const auto& p = context.permissions;
  for (auto [module, command] : {std::pair{"app", "version"}, {"event", "listen"}, {"event", "unlisten"},
                                 {"opener", "open_url"}, {"process", "restart"}, {"process", "exit"},
                                 {"updater", "check"}, {"updater", "download_and_install"},
                                 {"window", "internal_toggle_maximize"}, {"webview", "internal_toggle_devtools"},
                                 {"webview", "hide_tooltip"}}) {
    EXPECT_TRUE(p.allows(module, command)) << module << ":" << command;
  }
  // versio and ap are cut-off names: a match on a prefix would let them through.
  for (auto [module, command] : {std::pair{"window", "set_size"}, {"window", "close"}, {"window", "set_title"},
                                 {"webview", "set_webview_size"}, {"webview", "create_webview"},
                                 {"window", "create"}, {"app", "versio"}, {"ap", "version"}}) {
    EXPECT_FALSE(p.allows(module, command)) << module << ":" << command;
  }
  EXPECT_EQ(p.opener_url_patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppContext, PolicyKeepsScriptsToTheAppAndServesThePage) {
  const auto context = lib::application_context();
  EXPECT_NE(context.content_security_policy.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(context.content_security_policy.find("unsafe-inline"), std::string::npos);
  auto page = context.assets("/index.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->body.empty());
  EXPECT_TRUE(page->content_type.starts_with("text/html"));
  // A path that is not among the assets must fail, not answer with the index page.
  EXPECT_FALSE(context.assets("/no-such-file.txt"));
}

// The page connects to its own origin and to the sign-in service, and reads
// the same origin from its settings, so both follow ZELVO_SIGN_IN_ORIGIN.
TEST(AppContext, SignInOriginFeedsThePageAndItsConnectPolicy) {
  std::vector<std::string> logged;
  // The sink keeps a reference to logged, so it has to be cleared before logged goes out of scope.
  zelvo::platform::log::set_sink([&](auto, std::string_view line) { logged.emplace_back(line); });
  struct Case {
    const char* setting;
    const char* origin;
  };
  const Case cases[] = {
      {nullptr, "https://auth.zelvo.example"},
      {"http://127.0.0.1:43100/", "http://127.0.0.1:43100"},
      {"https://login.example.org", "https://login.example.org"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      // Anything that could widen or rewrite the policy falls back to the default.
      {"https://x.example; script-src *", "https://auth.zelvo.example"},
      {"https://x.example/path", "https://auth.zelvo.example"},
      {"*", "https://auth.zelvo.example"},
      {"ftp://x.example", "https://auth.zelvo.example"},
      {"https://x.example:99999", "https://auth.zelvo.example"},
      // Tokens in the clear only on this machine.
      {"http://auth.example.org", "https://auth.zelvo.example"},
      {"http://localhost:9000", "http://localhost:9000"},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      ::setenv("ZELVO_SIGN_IN_ORIGIN", c.setting, 1);
    } else {
      ::unsetenv("ZELVO_SIGN_IN_ORIGIN");
    }
    const auto context = lib::application_context();
    const auto& policy = context.content_security_policy;
    // The semicolons on both sides pin the whole directive: 'self' and this one origin, with
    // nothing after them.
    EXPECT_NE(policy.find(std::string("; connect-src 'self' ") + c.origin + "; "), std::string::npos)
        << (c.setting ? c.setting : "(unset)") << ": " << policy;
    EXPECT_EQ(policy.find("script-src *"), std::string::npos);
    EXPECT_EQ(context.page_settings, (zelvo::platform::shell::Json{{"signInOrigin", c.origin}}));
  }
  ::unsetenv("ZELVO_SIGN_IN_ORIGIN");
  zelvo::platform::log::set_sink({});
  // Every refused value says so once.
  EXPECT_EQ(logged.size(), 6u);
  // Six of the eleven settings are refused; the unset one takes the default without a message. The
  // first refused is the one with script-src in it, and the message names the default, not the
  // refused text.
  EXPECT_EQ(logged.front(),
            "[settings] ZELVO_SIGN_IN_ORIGIN is not an https origin (or http on this machine); using "
            "https://auth.zelvo.example");
}

// The window's icon and the About dialog's logo: PNG files of 32, 128 and 256 px.
TEST(AppContext, IconsAreSquarePngsOfTheBundleSizes) {
  const auto context = lib::application_context();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& png : context.icons) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes reach to the end of the height: 8 of signature, 4 of length, 4 of the name IHDR,
    // then width at 16 and height at 20. The reads below depend on this check.
    ASSERT_GE(png.size(), 24u);
    ASSERT_TRUE(std::equal(std::begin(kSignature), std::end(kSignature), png.begin()));
    ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    // PNG numbers are big-endian: bytes 0, 0, 1, 0 give 1 << 8 = 256. A byte is widened to 32
    // unsigned bits before its shift, since it would otherwise become a signed int, which 0x80 <<
    // 24 does not fit.
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
             png[at + 3];
    };
    sizes.emplace_back(be32(16), be32(20));
  }
  // Order and count are compared too, so a fourth icon or a swapped pair fails.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{32, 32}, {128, 128}, {256, 256}}));
}

}  // namespace
