/*
 * Takes blocking keyring work off the caller's coroutine: each operation is packed into a closure
 * and posted to the store's keyring thread, and its result comes back over a one-shot channel that
 * the coroutine awaits with a time limit. The overloads without a store pass process_store() to
 * those with one.
 */
#include "enrollment_store/async_store.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "platform/runtime/oneshot.hpp"

namespace zelvo::enrollment_store {
namespace {

// The operations are handed over as named values, never as temporaries inside
// a co_await expression: g++ 12 destroys such a temporary twice.
template <class T, class Op>
asio::awaitable<Result<T>> on_keyring(EnrollmentStore store, Op op) {
  auto channel = platform::runtime::oneshot<Result<T>>();
  const auto limit = store.limits().keyring;
  // The job owns a store handle, the operation and the sender, so it can still finish after the
  // caller has stopped waiting and its frame is gone.
  store.on_keyring_thread([store, op = std::move(op), sender = std::move(channel.sender)]() mutable {
    sender.send(op(store));
  });
  auto answer = co_await channel.receiver.recv_for(limit);
  if (!answer) co_return fail(keyring_timed_out(limit));
  // Only a job dropped unrun (the thread gone at exit) leaves no answer.
  if (!*answer) co_return fail(keyring_timed_out(limit));
  // The outer layer was the time limit and the inner one the channel; what remains is the
  // operation's own result, its errors included.
  co_return std::move(**answer);
}

}  // namespace

asio::awaitable<Result<std::optional<EnrollmentKey>>> get_key_async(EnrollmentStore store, std::string serial) {
  auto op = [serial = std::move(serial)](EnrollmentStore& s) { return s.get_key(serial); };
  co_return co_await on_keyring<std::optional<EnrollmentKey>>(std::move(store), std::move(op));
}

asio::awaitable<Status> store_key_async(EnrollmentStore store, std::string serial, EnrollmentKey key) {
  auto op = [serial = std::move(serial), key](EnrollmentStore& s) mutable {
    auto stored = s.store_key(serial, key);
    OPENSSL_cleanse(key.data(), key.size());
    return stored;
  };
  // The closure already holds its copy; wiping before the capture would store 32 zero bytes. Done
  // ahead of the wait, so the parameter does not keep the key while the coroutine is suspended.
  OPENSSL_cleanse(key.data(), key.size());
  co_return co_await on_keyring<void>(std::move(store), std::move(op));
}

asio::awaitable<Status> delete_key_async(EnrollmentStore store, std::string serial) {
  auto op = [serial = std::move(serial)](EnrollmentStore& s) { return s.delete_key(serial); };
  co_return co_await on_keyring<void>(std::move(store), std::move(op));
}

asio::awaitable<Result<std::optional<EnrollmentKey>>> get_key_async(std::string serial) {
  return get_key_async(process_store(), std::move(serial));
}

asio::awaitable<Status> store_key_async(std::string serial, EnrollmentKey key) {
  return store_key_async(process_store(), std::move(serial), key);
}

asio::awaitable<Status> delete_key_async(std::string serial) {
  return delete_key_async(process_store(), std::move(serial));
}

}  // namespace zelvo::enrollment_store
