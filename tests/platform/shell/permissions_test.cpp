/*
 * Checks the two gates between a page and the shell: the list of permitted commands and the URL
 * patterns of the opener, along with the glob matcher for such patterns. A refusal comes back as
 * an error whose text names the command or the URL, and those texts are compared too.
 */
#include "platform/shell/permissions.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform::shell {
namespace {

TEST(ShellPermissions, AllowsExactlyTheListedPairsAndAlwaysTheCredentialStore) {
  Permissions permissions;
  // An entry is the module and the command joined by a colon.
  permissions.allowed_shell_commands = {"app:version", "opener:open_url"};
  struct Case {
    const char* module;
    const char* command;
    bool allowed;
  };
  // Both parts must match in full: "versio" and "ap" are mere beginnings and are refused, and so
  // is a module that already contains the colon. The credentials commands pass although the list
  // has no entry for them.
  const Case cases[] = {
      {"app", "version", true},       {"opener", "open_url", true},
      {"app", "versio", false},       {"ap", "version", false},
      {"app:version", "", false},     {"opener", "open", false},
      {"window", "set_size", false},  {"credentials", "store", true},
      {"credentials", "read", true},  {"", "", false},
  };
  for (const auto& c : cases) {
    const auto outcome = check_shell_command(permissions, c.module, c.command);
    EXPECT_EQ(outcome.has_value(), c.allowed) << c.module << "." << c.command;
  }
  EXPECT_EQ(check_shell_command(permissions, "window", "set_size").error(),
            "shell command window.set_size is not allowed");
}

TEST(GlobMatch, StarMatchesAnyRunIncludingNone) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The pattern has to cover the whole text, so "*.com" does not match "x.com.evil". For "*ab" on
  // "aab" the star first takes nothing, "a" fits and "b" fails on the second "a"; the star then
  // takes one "a" and the rest fits.
  const Case cases[] = {
      {"https://*", "https://example.com/a?b#c", true},
      {"https://*", "https://", true},
      {"https://*", "http://example.com", false},
      {"https://*", "xhttps://example.com", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*ab", "aab", true},  // needs the star to give a character back
      {"a**b", "ab", true},
      {"*.com", "x.com.evil", false},
      {"mailto:*", "mailto:", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(OpenerUrl, OnlyUrlsMatchingAPatternGoToTheDesktop) {
  Permissions permissions;
  permissions.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"HTTPS://Example.com/Path", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:example.com", false},
      {"ftp://example.com", false},
      {"", false},
      {"https://example.com/\nfile:///etc/passwd", false},
      {"https://example.com/\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_opener_url(permissions, c.url).has_value(), c.allowed) << c.url;
  }
  EXPECT_EQ(check_opener_url(permissions, "file:///etc/passwd").error(),
            "the opener does not allow file:///etc/passwd");
}

}  // namespace
}  // namespace zelvo::platform::shell
