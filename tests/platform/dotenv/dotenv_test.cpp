/*
 * Tests the parsing of single .env lines and the loading of a whole file into the process
 * environment. The load tests build a directory tree, clear the variables they watch, call
 * load_from on a starting directory, then compare both the returned report and what getenv says.
 * The environment is shared by the whole process and a variable that is already set keeps its
 * value, so the clearing has to come before the load.
 */
#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "support/temp_dir.hpp"

namespace zd = zelvo::platform::dotenv;
using zelvo::testing::TempDir;

namespace {

// Returns a string, so comparisons look at text and not at pointers. The fallback keeps a missing
// variable apart from one set to an empty value.
std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The keys a load may set under test_policy. The array has static storage, so it outlives whatever
// policy is built from it.
constexpr std::string_view kTestKeys[] = {"ZELVO_T_NEAREST", "ZELVO_T_OUTER_ONLY", "ZELVO_T_PRESET", "ZELVO_T_TWICE",
                                          "ZELVO_T_BEFORE",  "ZELVO_T_AFTER",      "ZELVO_T_UNREADABLE",
                                          "ZELVO_T_ALLOWED"};

// Everything but the allowed list keeps its default, including the stat_file hook that one test
// replaces.
zd::LoadPolicy test_policy() { return zd::LoadPolicy{.allowed = kTestKeys}; }

}  // namespace

TEST(DotenvParseLine, ValuesAndComments) {
  struct Case {
    const char* line;
    const char* key;    // nullptr: no entry (blank or comment)
    const char* value;
  };
  const Case cases[] = {
      {"", nullptr, nullptr},
      {"   \t", nullptr, nullptr},
      {"# a comment", nullptr, nullptr},
      {"  # indented comment", nullptr, nullptr},
      {"KEY=value", "KEY", "value"},
      {"KEY = spaced value  ", "KEY", "spaced value"},
      {"export KEY=v", "KEY", "v"},
      {"KEY=", "KEY", ""},
      {"KEY=a#b", "KEY", "a#b"},
      {"KEY=a #comment", "KEY", "a"},
      {"KEY='single # kept \\n'", "KEY", "single # kept \\n"},
      {"KEY=\"line\\nbreak \\\"q\\\" \\\\ \\$\"", "KEY", "line\nbreak \"q\" \\ $"},
      {"KEY=\"x\" # trailing", "KEY", "x"},
      {"KEY=with=equals", "KEY", "with=equals"},
      {"KEY=crlf\r", "KEY", "crlf"},
      {"_K.1=v", "_K.1", "v"},
  };
  for (const auto& c : cases) {
    auto parsed = zd::parse_line(c.line);
    // A malformed line would be an error here. A blank line or a comment is a success with no
    // entry in it, hence the two separate checks.
    ASSERT_TRUE(parsed) << c.line;
    if (c.key == nullptr) {
      EXPECT_FALSE(parsed->entry) << c.line;
    } else {
      ASSERT_TRUE(parsed->entry) << c.line;
      EXPECT_EQ(parsed->entry->key, c.key) << c.line;
      EXPECT_EQ(parsed->entry->value, c.value) << c.line;
    }
  }
}

TEST(DotenvParseLine, MalformedLines) {
  // A key may not be empty, start with a digit or contain a space. A quote must be closed, may not
  // turn up inside an unquoted value, and may not be followed by more text. An unknown escape such
  // as \q is an error and is not kept as text.
  for (const char* line : {"no equals sign", "=value", "1KEY=v", "KE Y=v", "KEY=\"open", "KEY='open",
                           "KEY=\"x\" junk", "KEY=a\"b", "KEY=\"bad \\q escape\"", "export"}) {
    EXPECT_FALSE(zd::parse_line(line)) << line;
  }
}

TEST(DotenvLoad, NearestFileUpTheTreeIsTheOneRead) {
  TempDir dir;
  dir.write(".env", "ZELVO_T_NEAREST=outer\nZELVO_T_OUTER_ONLY=1\n");
  dir.write("a/.env", "ZELVO_T_NEAREST=inner\n");
  std::filesystem::create_directories(dir.path() / "a/b/c");
  // A directory named .env on the way is not a file and is passed over.
  std::filesystem::create_directories(dir.path() / "a/b/.env");
  ::unsetenv("ZELVO_T_NEAREST");
  ::unsetenv("ZELVO_T_OUTER_ONLY");

  // Going up from a/b/c, the walk finds nothing there, a directory in a/b and a file in a, which
  // ends it.
  auto report = zd::load_from(dir.path() / "a/b/c", test_policy());
  ASSERT_TRUE(report.file);
  EXPECT_EQ(*report.file, dir.path() / "a/.env");
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.applied, 1u);
  EXPECT_EQ(env_or("ZELVO_T_NEAREST"), "inner");
  // This key stands only in the outer file, so its absence shows that files are not merged.
  EXPECT_EQ(env_or("ZELVO_T_OUTER_ONLY"), "<unset>");
  ::unsetenv("ZELVO_T_NEAREST");
}

// Both results fit one rule, that a key already in the environment is left alone: the second
// ZELVO_T_TWICE meets the value the first one set.
TEST(DotenvLoad, LaunchingEnvironmentWinsAndFirstLineOfAPairWins) {
  TempDir dir;
  dir.write(".env", "ZELVO_T_PRESET=from-file\nZELVO_T_TWICE=first\nZELVO_T_TWICE=second\n");
  ::setenv("ZELVO_T_PRESET", "from-launch", 1);
  ::unsetenv("ZELVO_T_TWICE");
  auto report = zd::load_from(dir.path(), test_policy());
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(env_or("ZELVO_T_PRESET"), "from-launch");
  EXPECT_EQ(env_or("ZELVO_T_TWICE"), "first");
  ::unsetenv("ZELVO_T_PRESET");
  ::unsetenv("ZELVO_T_TWICE");
}

TEST(DotenvLoad, MalformedLineStopsButKeepsEarlierLines) {
  TempDir dir;
  dir.write(".env", "ZELVO_T_BEFORE=kept\nthis is not a setting\nZELVO_T_AFTER=never\n");
  ::unsetenv("ZELVO_T_BEFORE");
  ::unsetenv("ZELVO_T_AFTER");
  auto report = zd::load_from(dir.path(), test_policy());
  // Only `complete` tells the caller that the load broke off. Of the three lines the first is
  // applied and stays, the second fails and the third is not reached.
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.applied, 1u);
  EXPECT_EQ(env_or("ZELVO_T_BEFORE"), "kept");
  EXPECT_EQ(env_or("ZELVO_T_AFTER"), "<unset>");
  ::unsetenv("ZELVO_T_BEFORE");
}

TEST(DotenvLoad, NoFileBehavesLikeAnEmptyOne) {
  TempDir with_empty;
  with_empty.write(".env", "");
  auto empty = zd::load_from(with_empty.path(), test_policy());
  // An empty file was read to its end, so the load is complete although it applied nothing.
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.applied, 0u);

  // No .env anywhere up from a fresh directory under /tmp is not guaranteed
  // (someone may keep one in /tmp or /), so only compare when none is found.
  TempDir bare;
  auto none = zd::load_from(bare.path(), test_policy());
  if (!none.file) {
    EXPECT_TRUE(none.complete);
    EXPECT_EQ(none.applied, 0u);
  }
}

TEST(DotenvLoad, UnreadableFileIsIgnored) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  auto p = dir.write(".env", "ZELVO_T_UNREADABLE=1\n");
  ::chmod(p.c_str(), 0);
  ::unsetenv("ZELVO_T_UNREADABLE");
  // With mode 0 even the owner cannot open the file. The load reports itself incomplete and does
  // not throw.
  auto report = zd::load_from(dir.path(), test_policy());
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(env_or("ZELVO_T_UNREADABLE"), "<unset>");
}

// Who wrote the file decides whether it is read at all; what it holds decides
// which of its lines count.
TEST(DotenvLoad, OnlyTheUsersOwnFileAndOnlyAllowedKeys) {
  struct Case {
    const char* name;
    std::string text;
    // Set with chmod after the file is written, so the umask cannot change it.
    mode_t mode;
    // Simulated through the stat_file hook, because without root a test cannot give a file to
    // another user.
    bool foreign_owner;
    bool read;                // the file was read at all
    std::size_t applied;      // allowed keys set
    std::size_t passed_over;  // keys outside the list
  };
  // Others may read the file but not write it: 0644 passes, while the group write bit in 0620 and
  // the world write bit in 0602 each get it refused. In the last row four keys are outside the
  // list and one is inside, which gives 1 applied and 4 passed over; a key outside the list does
  // not end the load.
  const Case cases[] = {
      {"good file", "ZELVO_T_ALLOWED=1\n", 0600, false, true, 1, 0},
      {"readable by others", "ZELVO_T_ALLOWED=1\n", 0644, false, true, 1, 0},
      {"another user's file", "ZELVO_T_ALLOWED=1\n", 0600, true, false, 0, 0},
      {"group-writable", "ZELVO_T_ALLOWED=1\n", 0620, false, false, 0, 0},
      {"world-writable", "ZELVO_T_ALLOWED=1\n", 0602, false, false, 0, 0},
      {"library and test variables", "GTK_MODULES=/tmp/evil.so\nLD_PRELOAD=/tmp/evil.so\nZELVO_DIALOG_SCRIPT=/tmp/x\n"
       "ZELVO_T_ALLOWED=1\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus\n", 0600, false, true, 1, 4},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.write(".env", c.text);
    ::chmod(file.c_str(), c.mode);
    // A value inherited from the shell or left by another test could block the one in the file, or
    // be mistaken for it.
    for (const char* name : {"ZELVO_T_ALLOWED", "GTK_MODULES", "LD_PRELOAD", "ZELVO_DIALOG_SCRIPT",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    zd::LoadPolicy policy = test_policy();
    if (c.foreign_owner) {
      // Runs the real fstat on the open descriptor and changes only the owner, to the id after the
      // current user's, so the owner is the only thing that can cause the refusal.
      policy.stat_file = [](int fd, struct stat* out) {
        const int r = ::fstat(fd, out);
        out->st_uid = ::geteuid() + 1;
        return r;
      };
    }
    auto report = zd::load_from(dir.path(), policy);
    // The report names the file even when it was refused; `refused` then holds the reason and is
    // empty otherwise.
    ASSERT_TRUE(report.file) << c.name;
    EXPECT_EQ(report.refused.empty(), c.read) << c.name;
    if (!c.read) {
      EXPECT_NE(report.refused.find(report.file->string()), std::string::npos) << c.name;
    }
    EXPECT_EQ(report.applied, c.applied) << c.name;
    EXPECT_EQ(report.passed_over, c.passed_over) << c.name;
    EXPECT_EQ(env_or("ZELVO_T_ALLOWED"), c.applied ? "1" : "<unset>") << c.name;
    EXPECT_EQ(env_or("GTK_MODULES"), "<unset>") << c.name;
    EXPECT_EQ(env_or("LD_PRELOAD"), "<unset>") << c.name;
    EXPECT_EQ(env_or("ZELVO_DIALOG_SCRIPT"), "<unset>") << c.name;
    ::unsetenv("ZELVO_T_ALLOWED");
  }
}

// A refused file in a shared parent is not passed over for one further up: the
// first .env found is the one, read or not.
TEST(DotenvLoad, RefusedNearestFileStopsTheWalk) {
  TempDir dir;
  dir.write(".env", "ZELVO_T_OUTER_ONLY=1\n");
  auto planted = dir.write("shared/.env", "ZELVO_T_NEAREST=planted\n");
  ::chmod(planted.c_str(), 0666);
  std::filesystem::create_directories(dir.path() / "shared/work");
  ::unsetenv("ZELVO_T_NEAREST");
  ::unsetenv("ZELVO_T_OUTER_ONLY");
  auto report = zd::load_from(dir.path() / "shared/work", test_policy());
  ASSERT_TRUE(report.file);
  // The refused file is still reported as the one found, which tells this outcome from finding
  // none.
  EXPECT_EQ(*report.file, planted);
  EXPECT_FALSE(report.refused.empty());
  EXPECT_EQ(env_or("ZELVO_T_NEAREST"), "<unset>");
  EXPECT_EQ(env_or("ZELVO_T_OUTER_ONLY"), "<unset>");
}

// Whoever may write a parent directory can put a named pipe or a link where the
// .env was: the load neither waits on the pipe (the application would never
// open) nor follows the link, and refuses both.
TEST(DotenvLoad, APipeOrLinkInPlaceOfTheFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::string refusal;
  };
  for (const Case& c : {Case{"named pipe", "it is not a regular file"}, Case{"link", "it is a symbolic link"}}) {
    TempDir dir;
    // The link's target is an ordinary file with a valid line, so only the link itself can be the
    // reason for a refusal.
    const auto target = dir.write("real.env", "ZELVO_T_NEAREST=linked\n");
    const auto planted = dir.path() / "shared" / ".env";
    std::filesystem::create_directories(planted.parent_path());
    if (std::string(c.name) == "named pipe") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, planted);
    }
    ::unsetenv("ZELVO_T_NEAREST");
    // Runs on a thread of its own so that the test can stop waiting: opening a named pipe for
    // reading blocks until somebody opens it for writing.
    auto loading = std::async(std::launch::async, [&] { return zd::load_from(planted.parent_path(), test_policy()); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets the stuck open go, so the test fails instead of hanging.
      const int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
      loading.wait();
      if (writer >= 0) ::close(writer);
      FAIL() << c.name << ": the load waited on the file";
    }
    auto report = loading.get();
    ASSERT_TRUE(report.file) << c.name;
    EXPECT_EQ(*report.file, planted) << c.name;
    EXPECT_EQ(report.refused, planted.string() + " is not read: " + c.refusal) << c.name;
    EXPECT_EQ(report.applied, 0u) << c.name;
    EXPECT_EQ(env_or("ZELVO_T_NEAREST"), "<unset>") << c.name;
  }

  // A directory of that name (a virtual environment) is passed over.
  TempDir dir;
  dir.write(".env", "ZELVO_T_OUTER_ONLY=1\n");
  std::filesystem::create_directories(dir.path() / "project" / ".env");
  ::unsetenv("ZELVO_T_OUTER_ONLY");
  // Unlike the pipe and the link, a directory does not end the walk: the file one level up is
  // found and read.
  auto report = zd::load_from(dir.path() / "project", test_policy());
  ASSERT_TRUE(report.file);
  EXPECT_EQ(*report.file, dir.path() / ".env");
  EXPECT_EQ(env_or("ZELVO_T_OUTER_ONLY"), "1");
  ::unsetenv("ZELVO_T_OUTER_ONLY");
}
