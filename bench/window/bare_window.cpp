// The reference of the window benchmark: a plain GTK 3 window holding a
// WebKitGTK web view with its default settings, the application's window size
// and a static page given as a file. Nothing else: no menu, no bridge, no
// polling. Closing the window (or SIGTERM) ends it.
//
// With --answer-bytes N the window also registers a message handler with reply
// under the application's handler name, answering every message with a JSON
// object of N bytes; a page that posts to it every 300 ms then costs what the
// application's snapshot poll costs in WebKit alone, with no work behind it.
//
//   bare-window [--answer-bytes N] <page.html>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string answer_text;

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Read like the application reads its messages, answered at once.
  gchar* text = jsc_value_to_string(value);
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), answer_text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// {"pad":"xx…"} of exactly `bytes` bytes (at least the braces and key).
std::string padded_answer(long bytes) {
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  const long fill = bytes - static_cast<long>(head.size() + tail.size());
  return head + std::string(fill > 0 ? static_cast<std::size_t>(fill) : 0, 'x') + tail;
}

}  // namespace

int main(int argc, char** argv) {
  long answer_bytes = -1;
  if (argc == 4 && std::strcmp(argv[1], "--answer-bytes") == 0) {
    answer_bytes = std::strtol(argv[2], nullptr, 10);
    argv[1] = argv[3];
    argc = 2;
  }
  if (argc != 2 || answer_bytes == 0) {
    std::fprintf(stderr, "usage: bare-window [--answer-bytes N] <page.html>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (answer_bytes > 0) {
    answer_text = padded_answer(answer_bytes);
    g_signal_connect(content, "script-message-with-reply-received::zelvo", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelvo", nullptr);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  GFile* page = g_file_new_for_commandline_arg(argv[1]);
  gchar* uri = g_file_get_uri(page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_object_unref(page);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
