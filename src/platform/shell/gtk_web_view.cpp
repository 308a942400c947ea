#include "platform/shell/gtk_web_view.hpp"

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell/asset_request.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/reply_route.hpp"

namespace zelvo::platform::shell {

namespace {

// ---- app:// -------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* serving = static_cast<const PageServing*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    finish_not_found(request, "no page at " + uri);
    return;
  }
  auto path = decode_request_path(webkit_uri_scheme_request_get_path(request));
  if (!path) {
    finish_not_found(request, path.error());
    return;
  }
  Result<ServedFile> file = fail("no page files");
  try {
    if (serving->assets) file = serving->assets(*path);
  } catch (const std::exception& e) {
    file = fail(e.what());
  }
  if (!file) {
    finish_not_found(request, file.error());
    return;
  }

  auto* body = new std::vector<std::uint8_t>(std::move(file->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);

  // The headers make it a full HTTP-like response; the policy travels with every
  // file, so a document opened at any path is covered.
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string mime(mime_type_of(file->content_type));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  if (!serving->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", serving->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the bridge channel ------------------------------------------------------

// Counts the documents a view has committed, so an answer meant for a page that
// was reloaded or left does not reach its successor.
constexpr const char* kGenerationKey = "zelvo-page-generation";

guint page_generation(WebKitWebView* view) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), kGenerationKey));
}

// A view's number for the process's life (a pointer may be reused by a later
// view) and who hears that its pages went.
struct ViewPages {
  std::uint64_t number = 0;
  PageEndedHandler ended;
};

constexpr const char* kPagesKey = "zelvo-view-pages";

ViewPages* view_pages(WebKitWebView* view) {
  return static_cast<ViewPages*>(g_object_get_data(G_OBJECT(view), kPagesKey));
}

PageId page_of(WebKitWebView* view) {
  const ViewPages* pages = view_pages(view);
  return PageId{pages != nullptr ? pages->number : 0, page_generation(view)};
}

// What a page held (outputs kept on for it, for one) must not outlive it.
void pages_ended(WebKitWebView* view, std::uint64_t through) {
  const ViewPages* pages = view_pages(view);
  if (pages == nullptr || !pages->ended) return;
  try {
    pages->ended(PageId{pages->number, through});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] a page's end could not be handled: %s\n", e.what());
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    const guint ended = page_generation(view);
    g_object_set_data(G_OBJECT(view), kGenerationKey, GUINT_TO_POINTER(ended + 1));
    pages_ended(view, ended);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  pages_ended(view, page_generation(view));
}

void on_view_destroyed(GtkWidget* widget, gpointer) {
  pages_ended(WEBKIT_WEB_VIEW(widget), std::numeric_limits<std::uint64_t>::max());
}

// A line per bridge call and per end of one, in the file ZELVO_BRIDGE_TRACE
// names (nothing without it): when a page stops answering, the calls it made
// last and those it still waits for show where. Main thread only; written a
// line at a time, so the file holds every line when the process is stuck.
class BridgeTrace {
 public:
  static BridgeTrace* get() {
    static BridgeTrace* trace = [] {
      const char* path = std::getenv("ZELVO_BRIDGE_TRACE");
      if (path == nullptr || *path == '\0') return static_cast<BridgeTrace*>(nullptr);
      std::FILE* file = std::fopen(path, "a");
      if (file == nullptr) return static_cast<BridgeTrace*>(nullptr);
      std::setvbuf(file, nullptr, _IOLBF, 0);
      return new BridgeTrace(file);  // lives as long as the process
    }();
    return trace;
  }

  unsigned long call(const std::string& what, guint generation) {
    const unsigned long id = ++last_;
    std::fprintf(file_, "%lld call #%lu %s (page %u)\n", now_ms(), id, what.c_str(), generation);
    return id;
  }
  void ended(unsigned long id, const char* how) { std::fprintf(file_, "%lld end #%lu %s\n", now_ms(), id, how); }

 private:
  explicit BridgeTrace(std::FILE* file) : file_(file) {}
  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::FILE* file_;
  unsigned long last_ = 0;
};

std::string trace_label(const PageMessage& message) {
  if (const auto* invoke = std::get_if<InvokeMessage>(&message)) return invoke->name;
  const auto& shell = std::get<ShellMessage>(message);
  return "shell " + shell.module + "." + shell.command;
}

constexpr const char* kAbandoned = "the command ended without an answer";

class WebKitReplySink final : public ReplySink {
 public:
  WebKitReplySink(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        generation_(page_generation(view)) {
    g_weak_ref_init(&view_, view);
  }
  ~WebKitReplySink() override {
    g_weak_ref_clear(&view_);
    g_object_unref(context_);
    webkit_script_message_reply_unref(reply_);
  }
  WebKitReplySink(const WebKitReplySink&) = delete;
  WebKitReplySink& operator=(const WebKitReplySink&) = delete;

  bool target_alive() const override {
    gpointer view = g_weak_ref_get(&view_);
    if (view == nullptr) return false;
    const bool same_page = page_generation(WEBKIT_WEB_VIEW(view)) == generation_;
    g_object_unref(view);
    return same_page;
  }

  void trace(const std::string& what) {
    if (BridgeTrace* trace = BridgeTrace::get()) trace_id_ = trace->call(what, generation_);
  }

  void deliver(Result<Json> outcome) override {
    if (!outcome) {
      ended("failed");
      webkit_script_message_reply_return_error_message(reply_, outcome.error().c_str());
      return;
    }
    deliver_text(encode_json_text(*outcome));
  }

  void deliver_text(const std::string& text) override {
    if (trace_id_ != 0) ended(("answered " + std::to_string(text.size()) + " bytes").c_str());
    // The page gets the JSON text and parses it itself: a JavaScript value handed
    // over here would be copied across processes through a form whose objects do
    // not keep their key order.
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  void abandoned() override {
    ended("abandoned");
    webkit_script_message_reply_return_error_message(reply_, kAbandoned);
  }

  // The reply is left unanswered: answering a reply whose document has gone
  // can end the web process (seen when a page reloads with a call
  // outstanding). The page's own limits give up such calls.
  void target_gone() override { ended("withheld: its page has gone"); }

 private:
  void ended(const char* how) {
    if (trace_id_ == 0) return;
    BridgeTrace::get()->ended(trace_id_, how);
    trace_id_ = 0;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  mutable GWeakRef view_;
  guint generation_;
  unsigned long trace_id_ = 0;
};

struct ViewChannel {
  PageMessageHandler handler;
  GWeakRef view;
};

void free_channel(gpointer data, GClosure*) {
  auto* channel = static_cast<ViewChannel*>(data);
  g_weak_ref_clear(&channel->view);
  delete channel;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* channel = static_cast<ViewChannel*>(data);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&channel->view));
  if (view == nullptr) return TRUE;  // the reply object answers undefined on its own
  std::unique_ptr<WebKitWebView, decltype(&g_object_unref)> view_ref(view, &g_object_unref);

  auto sink = std::make_unique<WebKitReplySink>(reply, jsc_value_get_context(value), view);
  WebKitReplySink* traced = sink.get();  // answers reach it only through the main loop, after this returns
  auto responder = make_main_thread_responder(std::move(sink));
  const char* current = webkit_web_view_get_uri(view);
  if (current == nullptr || !is_page_uri(current)) {
    responder.reject("the bridge answers only the application's own pages");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed bridge message: not a string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = decode_page_message(text);
  g_free(text);
  if (!message) {
    responder.reject(message.error());
    return TRUE;
  }
  traced->trace(trace_label(*message));
  try {
    channel->handler(std::move(*message), page_of(view), responder);
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("the command failed");
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && (is_page_uri(uri) || g_str_has_prefix(uri, "about:"))) return FALSE;
  std::fprintf(stderr, "[shell] refused to navigate to %s (external links go through the opener)\n",
               uri != nullptr ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageServing* serving) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, const_cast<PageServing*>(serving),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebKitWebView* create_bridged_view(WebKitWebContext* context, bool controlled_by_automation,
                                   PageMessageHandler handler, PageEndedHandler ended) {
  const std::string handler_name(kMessageHandlerName);
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  auto* channel = new ViewChannel{std::move(handler), {}};
  g_weak_ref_init(&channel->view, nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler_name;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_script_message), channel, free_channel,
                        GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);

  const std::string pages = page_uri("*");
  const char* allow_list[] = {pages.c_str(), nullptr};
  const std::string source(page_bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The page is our own and sounds shows on timers (a trigger's sound starts
  // seconds after the click that ran it), which the default policy would refuse.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                                    //
                                            "web-context", context,                                  //
                                            "user-content-manager", content,                         //
                                            "is-controlled-by-automation", controlled_by_automation,  //
                                            "website-policies", policies,                            //
                                            nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_weak_ref_set(&channel->view, view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  static std::uint64_t last_view_number = 0;  // main thread only
  g_object_set_data_full(G_OBJECT(view), kPagesKey, new ViewPages{++last_view_number, std::move(ended)},
                         [](gpointer pages) { delete static_cast<ViewPages*>(pages); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
  return view;
}

void evaluate_in_page(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace zelvo::platform::shell
