#include "platform/dialogs/gtk_dialogs.hpp"

#include "file_choice_text.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelvo::platform::dialogs {
namespace {

using runtime::testing::kHang;
using runtime::testing::RuntimeTest;
using runtime::testing::wait;
using Path = std::filesystem::path;
using testing::cancelled;
using testing::describe;
using testing::path;

std::atomic<bool> gtk_started{false};

// The GTK main loop of this test process, on a thread of its own, standing in
// for the application's main thread. Started once per process (GTK cannot be
// initialised twice) on the first test that needs it.
class GtkMainThread {
 public:
  // Null when this process has no display to open.
  static GtkMainThread* get() {
    static GtkMainThread instance;
    return instance.ready_ ? &instance : nullptr;
  }

  // What GtkDialogs is given: the job runs on the GTK thread, from its loop.
  void post(std::function<void()> job) {
    using Job = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Job*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  }

  // Runs `f` on the GTK thread and hands back its value.
  template <class F>
  std::invoke_result_t<F&> call(F f) {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    });
    return wait(std::move(future));
  }

  // Polls `f` on the GTK thread until it gives something truthy.
  template <class F>
  std::invoke_result_t<F&> eventually(F f) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    for (;;) {
      auto value = call(f);
      if (value || std::chrono::steady_clock::now() > deadline) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  GtkMainThread() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    // Keep the toolkit away from the desktop this may run in: no dconf, no
    // accessibility bus, no session bus started on demand, and recent-files and
    // settings written to a scratch home.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), 1);
    }
    // Nor the system bus: the file chooser joins it, GLib ends a process whose
    // bus connection closes, and the mDNS tests start and stop a system bus of
    // their own while these run.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home_.path() / "no-system-bus").string()).c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);

    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      loop_ = g_main_loop_new(nullptr, FALSE);
      ready.set_value(true);
      g_main_loop_run(loop_);
    });
    gtk_started = true;
    ready_ = started.get();
  }

  ~GtkMainThread() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  zelvo::testing::TempDir home_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
};

// On the GTK thread: the first toplevel of the given type, shown or (with
// `hidden_too`) not.
GtkWidget* find_window(GType type, bool hidden_too = false) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && (hidden_too || gtk_widget_get_visible(widget)))
      found = widget;
  }
  g_list_free(toplevels);
  return found;
}

GtkWidget* shown_chooser() { return find_window(GTK_TYPE_FILE_CHOOSER_DIALOG); }

std::string take_string(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GtkDialogsTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    gtk_ = GtkMainThread::get();
    if (gtk_ == nullptr) GTEST_SKIP() << "no display (set DISPLAY, e.g. under Xvfb, to run the dialog tests)";
    dialogs_.emplace([gtk = gtk_](std::function<void()> job) { gtk->post(std::move(job)); });
  }

  void TearDown() override {
    if (gtk_ == nullptr) return;
    // An answered dialog is destroyed, not merely hidden away.
    EXPECT_EQ(gtk_->call([] { return find_window(GTK_TYPE_FILE_CHOOSER_DIALOG, true); }), nullptr);
    // A failed test may leave dialogs up; cancel them (innermost first) so the
    // next test in this process starts from none.
    for (int i = 0; i < 10; ++i) {
      bool any = gtk_->call([] {
        GtkWidget* open = find_window(GTK_TYPE_MESSAGE_DIALOG);
        if (open == nullptr) open = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
        if (open != nullptr) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
        return open != nullptr;
      });
      if (!any) break;
    }
  }

  // Waits for the file dialog and gives it `response` as its buttons would.
  void respond(gint response) {
    GtkWidget* chooser = gtk_->eventually([] { return shown_chooser(); });
    if (chooser == nullptr) {
      ADD_FAILURE() << "no file dialog was shown";
      return;
    }
    gtk_->call([chooser, response] { gtk_dialog_response(GTK_DIALOG(chooser), response); });
  }

  GtkMainThread* gtk_ = nullptr;
  std::optional<GtkDialogs> dialogs_;
  zelvo::testing::TempDir dir_;
};

TEST_F(GtkDialogsTest, CancellingAnswersNulloptWithoutHoldingAThread) {
  runtime::Runtime one_worker{{.worker_threads = 1, .blocking_threads = 1}};
  one_worker.start();
  auto answer =
      one_worker.spawn_future(dialogs_->save_file({.title = "Export show", .default_name = "show.zvs"}));

  ASSERT_NE(gtk_->eventually([] { return shown_chooser(); }), nullptr);
  // While the dialog waits, the runtime's only worker is free for other tasks.
  auto other = one_worker.spawn_future([]() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(other.wait_for(kHang), std::future_status::ready) << "the waiting dialog holds the worker";
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  respond(GTK_RESPONSE_CANCEL);
  EXPECT_EQ(describe(wait(std::move(answer))), cancelled());
}

TEST_F(GtkDialogsTest, ClosingTheWindowIsACancel) {
  auto answer = rt.spawn_future(dialogs_->open_file({.title = "Choose a sound"}));
  respond(GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(describe(wait(std::move(answer))), cancelled());
}

TEST_F(GtkDialogsTest, SaveDialogShowsTheRequestAndAnswersTheChosenPath) {
  auto answer =
      rt.spawn_future(dialogs_->save_file({.title = "Export show",
                                           .filters = {{"Show files", {"zvs"}}, {"All files", {"*"}}},
                                           .default_name = "Gala 2024.zvs",
                                           .folder = dir_.path()}));
  GtkWidget* chooser = gtk_->eventually([] { return shown_chooser(); });
  ASSERT_NE(chooser, nullptr);

  struct Shown {
    std::string title, name, folder;
    std::vector<std::string> filters;
    bool confirms_overwrite, modal;
  };
  auto shown = gtk_->call([chooser] {
    auto* fc = GTK_FILE_CHOOSER(chooser);
    Shown s{gtk_window_get_title(GTK_WINDOW(chooser)),
            take_string(gtk_file_chooser_get_current_name(fc)),
            take_string(gtk_file_chooser_get_current_folder(fc)),
            {},
            gtk_file_chooser_get_do_overwrite_confirmation(fc) != FALSE,
            gtk_window_get_modal(GTK_WINDOW(chooser)) != FALSE};
    GSList* filters = gtk_file_chooser_list_filters(fc);
    for (GSList* it = filters; it != nullptr; it = it->next) {
      s.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
    }
    g_slist_free(filters);
    return s;
  });
  EXPECT_EQ(shown.title, "Export show");
  EXPECT_EQ(shown.name, "Gala 2024.zvs");
  EXPECT_EQ(shown.folder, dir_.path().string());
  EXPECT_EQ(shown.filters, (std::vector<std::string>{"Show files", "All files"}));
  EXPECT_TRUE(shown.confirms_overwrite);
  EXPECT_TRUE(shown.modal);

  respond(GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(describe(wait(std::move(answer))), path(dir_.path() / "Gala 2024.zvs"));
}

TEST_F(GtkDialogsTest, SavingOverAnExistingFileAsksFirst) {
  const Path existing = dir_.write("show.zvs", "old show");
  auto answer = rt.spawn_future(
      dialogs_->save_file({.title = "Export show", .default_name = "show.zvs", .folder = dir_.path()}));
  respond(GTK_RESPONSE_ACCEPT);

  GtkWidget* question = gtk_->eventually([] { return find_window(GTK_TYPE_MESSAGE_DIALOG); });
  ASSERT_NE(question, nullptr) << "no overwrite question was shown";
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Replace (the question's accept button).
  gtk_->call([question] { gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT); });
  EXPECT_EQ(describe(wait(std::move(answer))), path(existing));
  // The file is the caller's to write: the dialog only chose it.
  EXPECT_EQ(read_file(existing), "old show");
}

TEST_F(GtkDialogsTest, OpenDialogAnswersTheSelectedFile) {
  const Path song = dir_.write("SONG.MP3", "id3");
  dir_.write("notes.txt", "");
  auto answer =
      rt.spawn_future(dialogs_->open_file({.title = "Choose a sound", .filters = {{"Audio", {"mp3"}}}}));
  GtkWidget* chooser = gtk_->eventually([] { return shown_chooser(); });
  ASSERT_NE(chooser, nullptr);

  gtk_->call([chooser, song] { gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), song.c_str()); });
  // The folder loads asynchronously; the selection lands once it has.
  const bool selected = gtk_->eventually([chooser, song] {
    return take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) == song.string();
  });
  EXPECT_TRUE(selected);
  respond(GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(describe(wait(std::move(answer))), path(song));
}

// The paths below need no display: they must answer, not hang.

TEST(GtkDialogsWithoutDisplay, AnswersAFailureWhenThereIsNoDisplay) {
  if (gtk_started) GTEST_SKIP() << "GTK already has a display in this process";
  runtime::Runtime rt;
  rt.start();
  // A "main thread" on which GTK was never set up: there is no display.
  std::vector<std::jthread> main_threads;
  GtkDialogs dialogs(
      [&main_threads](std::function<void()> job) { main_threads.emplace_back(std::move(job)); });
  auto answer = wait(rt.spawn_future(dialogs.open_file({.title = "Choose a sound"})));
  EXPECT_EQ(describe(answer), testing::failure("no display to show the file dialog on"));
}

TEST(GtkDialogsWithoutDisplay, AJobTheMainThreadDropsAnswersAFailure) {
  runtime::Runtime rt;
  rt.start();
  GtkDialogs dialogs([](std::function<void()>) {});
  auto answer =
      wait(rt.spawn_future(dialogs.save_file({.title = "Export show", .default_name = "show.zvs"})));
  EXPECT_EQ(describe(answer), testing::failure("the file dialog was closed without an answer"));
}

}  // namespace
}  // namespace zelvo::platform::dialogs
