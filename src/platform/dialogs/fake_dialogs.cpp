/*
 * Answers dialogs from a queue filled beforehand and records what was asked. The answer methods
 * append at the back, while open_file and save_file store the request and then take the front
 * entry through next_answer. All of this state sits behind one non-recursive mutex that the
 * callers of next_answer already hold, so next_answer must not lock it again.
 */
#include "platform/dialogs/fake_dialogs.hpp"

#include <utility>

namespace zelvo::platform::dialogs {

void FakeDialogs::answer_path(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::optional<std::filesystem::path>(std::move(path)));
}

void FakeDialogs::answer_cancel() {
  std::lock_guard lock(mutex_);
  // The empty optional is a successful result without a path, which callers can tell from the
  // failure that answer_error queues.
  answers_.emplace_back(std::optional<std::filesystem::path>());
}

void FakeDialogs::answer_error(std::string message) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(fail(std::move(message)));
}

std::vector<OpenFileRequest> FakeDialogs::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_requests_;
}

std::vector<SaveFileRequest> FakeDialogs::save_requests() const {
  std::lock_guard lock(mutex_);
  return save_requests_;
}

std::size_t FakeDialogs::pending_answers() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

FileChoice FakeDialogs::next_answer() {
  if (answers_.empty()) return fail(std::string(kUnscripted));
  FileChoice answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

asio::awaitable<FileChoice> FakeDialogs::open_file(OpenFileRequest request) {
  // The body runs only once the awaitable is awaited or spawned, so a dialog call that is dropped
  // before that records no request and uses up no answer.
  std::lock_guard lock(mutex_);
  open_requests_.push_back(std::move(request));
  co_return next_answer();
}

asio::awaitable<FileChoice> FakeDialogs::save_file(SaveFileRequest request) {
  std::lock_guard lock(mutex_);
  save_requests_.push_back(std::move(request));
  co_return next_answer();
}

}  // namespace zelvo::platform::dialogs
