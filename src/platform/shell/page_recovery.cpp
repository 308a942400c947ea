/*
 * Decides what follows the end of a web process and builds the page shown once reloading is given
 * up. The decision needs only the time of the previous end, which each call replaces. Both texts
 * put into the page are escaped for where they land, HTML or script.
 */
#include "platform/shell/page_recovery.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::platform::shell {

namespace {

std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it sits in.
std::string script_string(std::string_view text) {
  const std::string json =
      nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

PageRecovery::Action PageRecovery::on_process_ended(Clock::time_point now) {
  // With the default 30 seconds, ends at 0, 20 and 45 give reload, show_error, show_error: the
  // third is measured from the second. A gap of exactly 30 reloads.
  const bool repeated = last_end_ && now - *last_end_ < repeat_window_;
  last_end_ = now;
  return repeated ? Action::show_error : Action::reload;
}

std::string crash_page_html(std::string_view product_name, std::string_view page_uri, bool out_of_memory) {
  const std::string name = html_text(product_name);
  const std::string how = out_of_memory ? "ran out of memory" : "ended unexpectedly";
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  html += "<title>" + name + "</title>\n";
  html += "<style>body{font:15px system-ui,sans-serif;margin:0;display:grid;place-items:center;min-height:100vh}"
          "main{max-width:34em;padding:2em}h1{font-size:1.4em}button{font:inherit;padding:.4em 1.4em}</style>\n";
  html += "</head>\n<body>\n<main>\n";
  html += "<h1>The window stopped working</h1>\n";
  html += "<p>The process that draws this window " + how +
          ", shortly after it had stopped once already, so it was not started again by itself. "
          "Reload to try again; if it keeps stopping, quit " +
          name + " and start it again.</p>\n";
  html += "<p><button id=\"reload\" type=\"button\" autofocus>Reload</button></p>\n";
  // replace() reuses this page's history entry, so Back does not return here.
  html += "</main>\n<script>\ndocument.getElementById('reload').addEventListener('click', () => location.replace(" +
          script_string(page_uri) + "));\n</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace zelvo::platform::shell
