#pragma once

// The web view side of the shell: serving the embedded page over app:// and
// the command bridge's channel into each view.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/bridge_protocol.hpp"
#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

struct PageServing {
  std::function<Result<ServedFile>(std::string_view path)> assets;
  std::string content_security_policy;  // empty: no header
};

// Registers app:// on `context` (secure and CORS-enabled, so the page's module
// scripts load), answering from `serving`, which must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageServing* serving);

// A message of the page `page` of a view.
using PageMessageHandler = std::function<void(PageMessage message, PageId page, Responder responder)>;

// A web view with the page-side bridge injected into our pages and the message
// channel connected to `handler` (called on the main thread). Navigation away from
// the app:// pages and new windows are refused, so no other content ever reaches
// the channel. With `controlled_by_automation` the view is the one a WebDriver
// session drives. `ended` hears (on the main thread) when the view's pages go:
// a new document committed, the web process ended, or the view destroyed.
WebKitWebView* create_bridged_view(WebKitWebContext* context, bool controlled_by_automation,
                                   PageMessageHandler handler, PageEndedHandler ended);

// Delivers `script` to the page in the view's main world; the outcome is ignored.
void evaluate_in_page(WebKitWebView* view, const std::string& script);

}  // namespace zelvo::platform::shell
