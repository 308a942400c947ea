/*
 * Shows GTK file dialogs on behalf of coroutines that may run on other threads. open_file and
 * save_file turn their request into one DialogSpec, and ask posts a job that runs show_dialog on
 * the main thread while the coroutine waits on a one-shot channel. The sending end travels from
 * the job into the data of the response signal, where on_response sends the choice. Failures
 * before the dialog is shown go through the same channel, so the waiting side has a single place
 * to look.
 */
#include "platform/dialogs/gtk_dialogs.hpp"

#include "platform/dialogs/gtk_file_filter.hpp"
#include "platform/runtime/oneshot.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace zelvo::platform::dialogs {

namespace {

constexpr const char* kNoDisplay = "no display to show the file dialog on";
constexpr const char* kNotCreated = "the file dialog could not be created";
constexpr const char* kNotLocal = "the chosen file is not on this computer";
constexpr const char* kNoAnswer = "the file dialog was closed without an answer";

enum class Kind { open, save };

// Both request types in one shape, so that open and save share a path. For an open dialog the
// default name is empty and the folder unset.
struct DialogSpec {
  Kind kind = Kind::open;
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;
  std::optional<std::filesystem::path> folder;
};

using AnswerSender = runtime::OneShotSender<FileChoice>;

// The window the dialog is modal to: the focused one, else any shown one (under
// a display without a window manager nothing is ever focused).
GtkWindow* parent_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    // Passes over popup windows such as menus, and windows that are not visible, as neither can
    // serve as a parent.
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(window))) {
      continue;
    }
    if (gtk_window_is_active(window)) {
      parent = window;
      break;
    }
    // Kept as the fallback while the loop goes on, since a later window may be the active one.
    if (parent == nullptr) parent = window;
  }
  // Frees the list alone; the windows in it are not owned here. The result may be null, and the
  // dialog then has no parent.
  g_list_free(toplevels);
  return parent;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<AnswerSender*>(data);
  // Starts out as a cancel, and only an accept response replaces it.
  FileChoice choice = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns a newly allocated string that must be freed, or null when the choice has no
    // local path. Null becomes a failure, so that an accepted choice is not mistaken for a cancel.
    if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      choice = std::optional<std::filesystem::path>(filename);
      g_free(filename);
    } else {
      choice = fail(kNotLocal);
    }
  }
  // Every other response (Cancel, the window closed, Escape) is a cancel.
  answer->send(std::move(choice));
  // Drops the reference show_dialog kept; the signal emission holds its own
  // until this handler returns, and the sender is freed with the dialog.
  g_object_unref(dialog);
}

// Runs when the signal connection is destroyed and pairs with the `new AnswerSender` in
// show_dialog. on_response must therefore not delete the sender itself.
void delete_answer(gpointer data, GClosure*) { delete static_cast<AnswerSender*>(data); }

// On the main thread.
void show_dialog(const DialogSpec& spec, AnswerSender answer) {
  // Comes before any GTK object is built, since a dialog needs a display.
  if (gdk_display_get_default() == nullptr) {
    answer.send(fail(kNoDisplay));
    return;
  }
  const bool save = spec.kind == Kind::save;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      spec.title.c_str(), parent_window(), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      save ? "_Save" : "_Open", "_Cancel");
  if (native == nullptr) {
    answer.send(fail(kNotCreated));
    return;
  }
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // on_response reads the choice as a local file name, so the chooser is asked to offer only files
  // that have one.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& filter : spec.filters) {
    GtkFileFilter* gtk_filter = detail::new_gtk_file_filter(filter);
    // A new filter carries a floating reference. Sinking it makes that reference ours, the chooser
    // takes its own, and the unref then leaves the filter to the chooser.
    g_object_ref_sink(gtk_filter);
    gtk_file_chooser_add_filter(chooser, gtk_filter);
    g_object_unref(gtk_filter);
  }
  if (save) {
    // This is what makes a save dialog ask before it answers the path of an existing file.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (spec.folder) gtk_file_chooser_set_current_folder(chooser, spec.folder->c_str());
    if (!spec.default_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.default_name.c_str());
  }
  // Connected before the dialog is shown, so that no response is missed. From here the connection
  // owns the sender, and the dialog lives on the reference from its creation until on_response
  // drops it.
  g_signal_connect_data(native, "response", G_CALLBACK(on_response), new AnswerSender(std::move(answer)),
                        delete_answer, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Takes its arguments by value because the coroutine may start after its caller has returned;
// references to the caller's temporaries would dangle by then.
asio::awaitable<FileChoice> ask(PostToMain post_to_main, DialogSpec spec) {
  auto channel = runtime::oneshot<FileChoice>();
  // The main-thread job must be copyable (std::function); the sender is not.
  // Only the job owns it, so a job that is dropped unrun closes the channel.
  post_to_main([sender = std::make_shared<AnswerSender>(std::move(channel.sender)), spec = std::move(spec)] {
    // Moves the sender out from behind the shared pointer, which leaves an empty one there, so the
    // job must run at most once even though it can be copied.
    show_dialog(spec, std::move(*sender));
  });
  auto answer = co_await channel.receiver.recv();
  // No value means that the sender was destroyed without sending, for example with a job that was
  // dropped.
  if (!answer) co_return fail(kNoAnswer);
  co_return std::move(*answer);
}

}  // namespace

GtkDialogs::GtkDialogs(PostToMain post_to_main) : post_to_main_(std::move(post_to_main)) {}

asio::awaitable<FileChoice> GtkDialogs::open_file(OpenFileRequest request) {
  // Hands back ask's awaitable without being a coroutine itself; the executor function and the
  // spec are copied or moved into ask's frame.
  return ask(post_to_main_, DialogSpec{.kind = Kind::open,
                                       .title = std::move(request.title),
                                       .filters = std::move(request.filters),
                                       .default_name = {},
                                       .folder = std::nullopt});
}

asio::awaitable<FileChoice> GtkDialogs::save_file(SaveFileRequest request) {
  return ask(post_to_main_, DialogSpec{.kind = Kind::save,
                                       .title = std::move(request.title),
                                       .filters = std::move(request.filters),
                                       .default_name = std::move(request.default_name),
                                       .folder = std::move(request.folder)});
}

}  // namespace zelvo::platform::dialogs
