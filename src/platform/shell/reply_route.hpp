#pragma once

// The way back for one page call: a Responder that may be answered from any
// thread, delivering on the main thread, at most once, and only while the page
// that asked is still there.

#include <memory>

#include "platform/shell/shell.hpp"

namespace zelvo::platform::shell {

// Where an answer ends up. Used and destroyed on the main thread only.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Whether whoever asked can still receive the answer.
  virtual bool target_alive() const = 0;
  virtual void deliver(Result<Json> outcome) = 0;
  // A success already encoded (valid JSON text); by default parsed and delivered.
  virtual void deliver_text(const std::string& text) { deliver(Json::parse(text)); }
  // The call ended without an answer (every copy of its responder dropped).
  virtual void abandoned() = 0;
  // The call ended (answered or not) after its target had gone: the answer is
  // withheld and nothing is sent; the sink may note it.
  virtual void target_gone() {}
};

// A responder for `sink`. The first answer from any copy wins; later ones are
// dropped, and answers after the target has gone are withheld (target_gone).
Responder make_main_thread_responder(std::unique_ptr<ReplySink> sink);

}  // namespace zelvo::platform::shell
