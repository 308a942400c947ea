#pragma once

// Lanes: one conversation at a time per controller endpoint. A lane is named by
// its text, the address exactly as the caller gave it, a colon and the port, and
// guarded by an asynchronous lock of its own that guards nothing but the turn to
// talk. Callers get it in the order they asked, except that an urgent caller (an
// off: a prop must not stay on behind a long upload) goes ahead of every caller
// waiting in order, and a holder in the middle of a long conversation (a staged
// write) may step aside between two of its exchanges for the urgent callers
// waiting, and then gets the lane back before anyone else. A holder that steps
// aside lends them its open connection, so their exchanges go on it: the
// controller sees one conversation, never a second connection beside it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace zelvo::lan_client {

enum class LaneTurn { in_order, urgent };

// An open connection of a lane's holder (lan_client/round_trip.hpp).
class LentConnection;

class Lane {
 public:
  // Move-only ownership of the lane; unlocking hands it to the next caller.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return lane_ != nullptr; }
    void unlock();
    // The connection of the holder that stepped aside for this urgent caller,
    // which the caller's exchange is to go on; none otherwise.
    const std::shared_ptr<LentConnection>& lent() const { return lent_; }

   private:
    friend class Lane;
    explicit Guard(Lane* lane, std::shared_ptr<LentConnection> lent = {}) : lane_(lane), lent_(std::move(lent)) {}
    Lane* lane_ = nullptr;
    std::shared_ptr<LentConnection> lent_;
  };

  // No connection to lend. An object, not a temporary: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  static inline const std::shared_ptr<LentConnection> kNoConnection{};

  Lane() = default;
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Waits for the lane. Urgent callers are served before callers in order,
  // each kind in the order it asked. A waiter cancelled through its
  // cancellation slot leaves the queue (asio::error::operation_aborted).
  asio::awaitable<Guard> lock(LaneTurn turn = LaneTurn::in_order);

  // Whether an urgent caller waits for the lane now.
  bool urgent_waiting() const;

  // For the holder of `held`: when urgent callers wait, lets them have the
  // lane, one after another (and any that come meanwhile), each with `lend`
  // as its Guard::lent(), and resumes with the lane again, ahead of every
  // caller waiting in order. Returns at once when none waits. Cancelled while
  // stepped aside, it throws operation_aborted and `held` owns nothing.
  asio::awaitable<void> step_aside(Guard& held, const std::shared_ptr<LentConnection>& lend = kNoConnection);

  struct Waiter;

 private:
  void enqueue(std::shared_ptr<Waiter> waiter, LaneTurn turn);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void unlock();
  struct Grant {
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<LentConnection> lent;
  };
  // Under mutex_: the next waiter to grant, taken off its queue, with the
  // connection it is lent; no waiter when all queues are empty.
  Grant next_locked();

  mutable std::mutex mutex_;  // guards the fields below
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> urgent_;
  std::deque<std::shared_ptr<Waiter>> returning_;  // holders that stepped aside
  std::deque<std::shared_ptr<Waiter>> in_order_;
  // While a holder is stepped aside: the connection it lends.
  std::shared_ptr<LentConnection> lent_;
};

using LaneLock = std::shared_ptr<Lane>;

// "{ip}:{port}"
std::string lane_text(std::string_view ip, std::uint16_t port);

// Lane locks by lane text, created on first use and kept for the life of the
// registry (a lane's lock must outlive any guard taken from it).
class LaneRegistry {
 public:
  // Never waits for the lane itself; the caller locks the handle.
  LaneLock lock_for(std::string_view lane);

 private:
  std::mutex mutex_;  // held only for one lookup or insertion
  std::unordered_map<std::string, LaneLock> locks_;
};

// The process's lanes, shared by every command and staged write.
LaneRegistry& process_lanes();

// The process-wide lane lock of `lane`.
inline LaneLock tcp_lane_lock(std::string_view lane) { return process_lanes().lock_for(lane); }

}  // namespace zelvo::lan_client
