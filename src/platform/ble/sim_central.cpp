/*
 * Simulates a BLE radio in memory. Operations on peripheral handles are coroutines that spend
 * modelled link time on a shared Node and then ask the peripheral's model for its answer. A caller
 * scans, lists, connects and discovers before it reads, writes or subscribes, because those look
 * the characteristic up in the last discovery. Notifications run the other way: the model's
 * callback reaches Node::notify, which queues them with a delivery time that the stream's reader
 * waits out. Where the adapter's mutex and a Node's are both held, the adapter's is taken first.
 */
#include "platform/ble/sim_central.hpp"

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/timeout.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace zelvo::platform::ble {

namespace {

using Clock = std::chrono::steady_clock;

// The sleep of an operation made to hang, ended in practice by the caller's time limit. A year is
// finite, so adding it to a time point does not overflow as the largest duration would.
constexpr auto kForever = std::chrono::hours(24 * 365);

std::string not_connected_text() { return "peripheral is not connected"; }

// Worded as a platform stack words the ATT error, with the numbers that explain it.
std::string invalid_length_text(std::size_t length, std::size_t limit, const SimLinkTiming& timing, WriteType type) {
  // A 21-byte write without response at MTU 23 reads "(21 bytes; a write without response carries
  // at most 20 at MTU 23)".
  return "The value's length is invalid. (" + std::to_string(length) + " bytes; a write " +
         (type == WriteType::with_response ? "with" : "without") + " response carries at most " +
         std::to_string(limit) + " at MTU " + std::to_string(timing.mtu) + ")";
}

// Queued as soon as the model notifies, stamped with the time the link would have finished
// carrying it. The reader does the waiting, not the sender.
struct TimedNotification {
  Clock::time_point deliver_at;
  Notification notification;
};

using StreamSender = runtime::MpscSender<TimedNotification>;

}  // namespace

// Only the durations are zeroed. The MTU and the long-write limit keep their defaults, so
// oversized writes are still refused.
SimLinkTiming SimLinkTiming::instant() {
  SimLinkTiming t;
  t.connection_interval = SimDuration::zero();
  t.connect = SimDuration::zero();
  t.discovery = SimDuration::zero();
  return t;
}

// Rounds up, and counts an empty value as one packet. At MTU 23 the payload is 20, so 45 bytes
// give (45 + 19) / 20 = 3 packets. An MTU of 3 or less falls back to a payload of 1, which avoids
// dividing by zero.
std::size_t SimLinkTiming::packets(std::size_t length) const {
  // Three bytes of each ATT packet are the opcode and handle.
  const std::size_t payload = mtu > 3 ? mtu - 3 : 1;
  return std::max<std::size_t>(1, (length + payload - 1) / payload);
}

// With response, each packet takes two intervals: 3 packets at 30 ms cost 180 ms. Without
// response, several packets share an interval: 3 packets at 4 per interval cost 90 / 4 = 22.5 ms.
// Multiplying before dividing matters, since 3 / 4 alone would be 0 in integers.
SimDuration SimLinkTiming::write_cost(std::size_t length, WriteType type) const {
  const auto n = static_cast<SimDuration::rep>(packets(length));
  if (type == WriteType::with_response) return 2 * n * connection_interval;
  const auto per = static_cast<SimDuration::rep>(std::max<std::size_t>(1, packets_per_interval));
  return n * connection_interval / per;
}

// A write without response has to fit one packet, 20 bytes at MTU 23. One with response may be
// split up, so it gets the larger of the packet and the long-write limit.
std::size_t SimLinkTiming::max_write_length(WriteType type) const {
  const std::size_t packet = mtu > 3 ? mtu - 3 : 0;
  if (type == WriteType::without_response) return packet;
  return std::max(packet, max_long_write);
}

// Priced as an unacknowledged write of the same size, for indications too.
SimDuration SimLinkTiming::notification_cost(std::size_t length) const {
  return write_cost(length, WriteType::without_response);
}

SimPeripheralModel::~SimPeripheralModel() = default;
// One listed peripheral whose model keeps this default makes the adapter's change_count() answer
// nothing, so readers must read afresh each time.
std::optional<std::uint64_t> SimPeripheralModel::advertisement_revision() const { return std::nullopt; }
void SimPeripheralModel::on_connect(SimNotify) {}
void SimPeripheralModel::on_disconnect() {}
// A model that declares a readable characteristic has to override this, or op_read passes this
// failure on after its round trip.
Result<Bytes> SimPeripheralModel::on_read(const Uuid& characteristic) {
  return fail("characteristic " + characteristic + " cannot be read");
}

SimPeripheralControl::~SimPeripheralControl() = default;

namespace {

// The radio's one change count, shared by the adapter and every peripheral.
// Moved after a change is in place, so a reader that saw the old count and
// then read the peripherals saw the change too.
using ChangeCount = std::shared_ptr<std::atomic<std::uint64_t>>;
// Whether the radio's adapter is there, shared by the adapter and every peripheral.
using AdapterPresence = std::shared_ptr<std::atomic<bool>>;

// One simulated peripheral: the radio's side of its link.
struct Node : std::enable_shared_from_this<Node> {
  Node(std::string id_, std::shared_ptr<SimPeripheralModel> model_, SimLinkTiming timing_, ChangeCount changes_,
       AdapterPresence adapter_)
      : id(std::move(id_)),
        model(std::move(model_)),
        timing(timing_),
        changes(std::move(changes_)),
        adapter(std::move(adapter_)) {}

  // These are fixed at construction and so are read without the mutex.
  const std::string id;
  const std::shared_ptr<SimPeripheralModel> model;
  const SimLinkTiming timing;
  const ChangeCount changes;
  const AdapterPresence adapter;

  void changed() const { changes->fetch_add(1); }

  mutable std::mutex mutex;  // guards the fields below
  SimFaults faults;
  bool connected = false;
  std::uint64_t link = 0;  // bumped by every new link
  std::vector<Service> discovered;
  std::set<Uuid> subscribed;
  // One sender for each opened stream. A sender whose channel has closed stays here until the next
  // notification that gets through notify() finds it.
  std::vector<StreamSender> streams;
  Clock::time_point air_free_at{};  // notifications go out one after another
  SimDuration link_time{};
  std::optional<std::uint64_t> advertisement_seen;  // the model's revision last counted

  // Returns a copy, so an operation works from one consistent set of faults and holds no lock
  // while it sleeps.
  SimFaults current_faults() const {
    std::lock_guard lock(mutex);
    return faults;
  }

  bool is_up() const {
    std::lock_guard lock(mutex);
    return connected;
  }

  // Accounts for `cost` of link time and lets it pass.
  asio::awaitable<void> spend(SimDuration cost) {
    {
      // The cost is charged in full before the wait, so an operation cancelled halfway has still
      // paid for it. The lock ends with this block because a mutex must not stay held across a
      // suspension, after which another thread may resume the coroutine.
      std::lock_guard lock(mutex);
      link_time += cost;
    }
    if (cost > SimDuration::zero()) co_await runtime::sleep_for(cost);
  }

  // Accounts for `cost` of link time that ends at `until`: a step of an
  // exchange timed from its start, so a late wake-up in an earlier step is
  // taken from this one instead of added to the exchange.
  asio::awaitable<void> spend_until(SimDuration cost, Clock::time_point until) {
    {
      std::lock_guard lock(mutex);
      link_time += cost;
    }
    if (const auto now = Clock::now(); until > now) co_await runtime::sleep_for(until - now);
  }

  // Answers the discovered entry rather than the caller's copy, so permission checks use the
  // properties the device declared. An empty service UUID matches any service, and the first hit
  // in discovery order wins.
  std::optional<Characteristic> find_discovered(const Characteristic& wanted) const {
    std::lock_guard lock(mutex);
    for (const auto& service : discovered) {
      for (const auto& c : service.characteristics) {
        if (c.uuid == wanted.uuid && (wanted.service_uuid.empty() || c.service_uuid == wanted.service_uuid)) {
          return c;
        }
      }
    }
    return std::nullopt;
  }

  // The caller holds the mutex.
  void close_streams_locked() {
    for (auto& s : streams) s.close();
    streams.clear();
  }

  // Ends the link from either side. Returns whether a link was up.
  bool end_link() {
    {
      // Testing and clearing the flag under one lock lets only one of several concurrent callers
      // report the end and tell the model. `discovered` is left alone: services() still answers
      // after a drop, until the next connect clears it.
      std::lock_guard lock(mutex);
      if (!connected) return false;
      connected = false;
      subscribed.clear();
      close_streams_locked();
    }
    changed();
    // Called without the mutex, since a model that notifies from here would lock it again through
    // notify() and deadlock.
    model->on_disconnect();
    return true;
  }

  // `on_link` is the link the model's callback was made for. A callback kept from an earlier link
  // is ignored even when the peripheral has since reconnected.
  void notify(std::uint64_t on_link, const Uuid& uuid, Bytes value) {
    std::lock_guard lock(mutex);
    if (!connected || link != on_link || !subscribed.contains(uuid)) return;
    const auto cost = timing.notification_cost(value.size());
    // Each notification starts when the one before it has left the air. Two sent at time 0 that
    // cost 10 ms each are due at 10 ms and 20 ms.
    const auto deliver_at = std::max(Clock::now(), air_free_at) + cost;
    air_free_at = deliver_at;
    link_time += cost;
    // Sending is done inside the predicate: each stream gets its own copy, and a sender that
    // reports its channel closed is removed. With no stream open the notification is lost but its
    // air time is still charged.
    std::erase_if(streams, [&](StreamSender& s) {
      TimedNotification item{deliver_at, Notification{uuid, value}};
      return s.try_send(item) == runtime::TrySend::closed;
    });
  }
};

// A stream's buffer and the notification taken from it but not yet due. A
// next() holds that notification only while it waits for its delivery time;
// cut short there (its time limit cancels it) it gives the notification back,
// so the next call delivers it and nothing is lost or reordered. Calls follow
// one another (a timed-out one has ended before its caller goes on) but may run
// on different strands, hence the lock.
struct StreamState {
  explicit StreamState(runtime::MpscReceiver<TimedNotification> r) : receiver(std::move(r)) {}

  // Leaves the slot empty, so a held notification cannot be delivered twice.
  std::optional<TimedNotification> take_pending() {
    std::lock_guard lock(mutex);
    return std::exchange(pending, std::nullopt);
  }
  void give_back(TimedNotification item) {
    std::lock_guard lock(mutex);
    pending = std::move(item);
  }

  // Used outside the mutex, which relies on calls to next() following one another.
  runtime::MpscReceiver<TimedNotification> receiver;
  std::mutex mutex;  // guards `pending`
  std::optional<TimedNotification> pending;
};

// The next notification, waiting at most `limit` when one is given. A timed-out
// call has taken nothing: the channel keeps what its deadline did not reach, and a
// notification due only after the deadline is given back.
asio::awaitable<Result<std::optional<Notification>>> stream_next(std::shared_ptr<StreamState> state,
                                                                 std::optional<runtime::Duration> limit) {
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  // A notification given back earlier is older than anything in the channel, so it has to go first
  // to keep the order.
  auto item = state->take_pending();
  if (!item) {
    if (limit) {
      auto got = co_await state->receiver.recv_for(*limit);
      if (!got) co_return fail(got.error());
      item = std::move(*got);
    } else {
      item = co_await state->receiver.recv();
    }
    // No item and no error means the channel was closed and its buffer is drained: the stream has
    // ended.
    if (!item) co_return std::nullopt;
  }
  try {
    if (const auto now = Clock::now(); item->deliver_at > now) {
      // With a limit of 50 ms, a notification due in 30 ms is waited for and answered. One due in
      // 80 ms is held for the 50 ms, given back, and the call reports a time-out.
      const bool due_in_time = !deadline || item->deliver_at <= *deadline;
      co_await runtime::sleep_for((due_in_time ? item->deliver_at : *deadline) - now);
      if (!due_in_time) {
        state->give_back(std::move(*item));
        co_return fail(runtime::timeout_message(*limit));
      }
    }
    // Catches a cancellation that had no sleep to interrupt, while the notification can still be
    // given back.
    co_await runtime::throw_if_cancellation_requested();
  } catch (...) {
    state->give_back(std::move(*item));
    throw;
  }
  co_return std::move(item->notification);
}

asio::awaitable<std::optional<Notification>> stream_next_unbounded(std::shared_ptr<StreamState> state) {
  // Dereferencing is sound because stream_next fails only on paths that need a limit.
  co_return *co_await stream_next(std::move(state), std::nullopt);
}

class SimStream final : public NotificationStream {
 public:
  explicit SimStream(runtime::MpscReceiver<TimedNotification> receiver)
      : state_(std::make_shared<StreamState>(std::move(receiver))) {}

  asio::awaitable<std::optional<Notification>> next() override { return stream_next_unbounded(state_); }
  asio::awaitable<Result<std::optional<Notification>>> next_for(runtime::Duration limit) override {
    return stream_next(state_, limit);
  }

 private:
  // Shared with each running next(), so a suspended call keeps the buffer alive after the stream
  // object is dropped.
  std::shared_ptr<StreamState> state_;
};

// The operations are free coroutines holding the node by value: a handle may be
// dropped while one of its operations is still suspended.

Result<Characteristic> usable(const Node& node, const Characteristic& wanted) {
  // The common gate of reads, writes and subscriptions. The link can still fall after it, so those
  // operations test the connection again once they have spent their link time.
  if (!node.is_up()) return fail(not_connected_text());
  auto c = node.find_discovered(wanted);
  if (!c) return fail("characteristic " + wanted.uuid + " was not discovered");
  return *c;
}

asio::awaitable<Result<bool>> op_is_connected(std::shared_ptr<Node> node) {
  std::lock_guard lock(node->mutex);
  // The fault hides the real state, whether or not a link is up.
  if (node->faults.connection_state_error) co_return fail(*node->faults.connection_state_error);
  co_return node->connected;
}

asio::awaitable<Status> op_connect(std::shared_ptr<Node> node) {
  auto faults = node->current_faults();
  // Faults come before the test for an existing link, so a connect can be made to hang or fail
  // even when the peripheral is already connected.
  if (faults.connect_hangs) co_await runtime::sleep_for(kForever);
  if (faults.connect_error) co_return fail(*faults.connect_error);
  if (!node->adapter->load()) co_return fail(kAdapterGoneText);
  if (node->is_up()) co_return Status{};
  co_await node->spend(node->timing.connect);
  std::uint64_t link = 0;
  {
    std::lock_guard lock(node->mutex);
    // Two connects may both pass the earlier test and wait. The second to wake finds the link up
    // and succeeds without starting another, so the model sees one on_connect.
    if (node->connected) co_return Status{};
    // The adapter went while the link was being made.
    if (!node->adapter->load()) co_return fail(kAdapterGoneText);
    node->connected = true;
    link = ++node->link;
    // What was discovered or subscribed on an earlier link does not carry over; the caller has to
    // do both again.
    node->discovered.clear();
    node->subscribed.clear();
  }
  node->changed();
  // The node owns the model and the model may keep this callback, so a strong pointer here would
  // be a cycle that never frees either.
  std::weak_ptr<Node> weak = node;
  node->model->on_connect([weak, link](const Uuid& uuid, Bytes value) {
    if (auto n = weak.lock()) n->notify(link, uuid, std::move(value));
  });
  co_return Status{};
}

asio::awaitable<Status> op_disconnect(std::shared_ptr<Node> node) {
  // Disconnecting a peripheral that has no link succeeds. A link lost during the wait below is
  // fine too, as end_link() then does nothing.
  if (!node->is_up()) co_return Status{};
  co_await node->spend(node->timing.connection_interval);
  node->end_link();
  co_return Status{};
}

asio::awaitable<Status> op_discover(std::shared_ptr<Node> node) {
  if (!node->is_up()) co_return fail(not_connected_text());
  auto faults = node->current_faults();
  if (faults.discovery_hangs) co_await runtime::sleep_for(kForever);
  if (faults.discovery_error) co_return fail(*faults.discovery_error);
  co_await node->spend(node->timing.discovery);
  auto services = node->model->services();
  {
    std::lock_guard lock(node->mutex);
    // The link may have dropped during the wait. The result is then thrown away and the earlier
    // list stays as it was.
    if (!node->connected) co_return fail(not_connected_text());
    node->discovered = std::move(services);
  }
  node->changed();
  co_return Status{};
}

asio::awaitable<Result<Bytes>> op_read(std::shared_ptr<Node> node, Characteristic wanted) {
  auto c = usable(*node, wanted);
  if (!c) co_return fail(c.error());
  // Checked before any link time is spent, so a refused read costs nothing.
  if (!c->has(property::read)) co_return fail("characteristic " + c->uuid + " does not permit reads");
  if (node->current_faults().read_hangs) co_await runtime::sleep_for(kForever);
  co_await node->spend(node->timing.round_trip());
  if (!node->is_up()) co_return fail(not_connected_text());
  co_return node->model->on_read(c->uuid);
}

asio::awaitable<Status> op_write(std::shared_ptr<Node> node, Characteristic wanted, Bytes value, WriteType type) {
  auto c = usable(*node, wanted);
  if (!c) co_return fail(c.error());
  const bool with_response = type == WriteType::with_response;
  if (with_response && !c->has(property::write)) {
    co_return fail("characteristic " + c->uuid + " does not permit writes with response");
  }
  if (!with_response && !c->has(property::write_without_response)) {
    co_return fail("characteristic " + c->uuid + " does not permit writes without response");
  }
  // One snapshot serves the whole write: faults set while it is under way do not change its
  // response delay.
  const auto faults = node->current_faults();
  if (faults.write_error) co_return fail(*faults.write_error);
  if (const auto limit = node->timing.max_write_length(type); value.size() > limit) {
    co_return fail(invalid_length_text(value.size(), limit, node->timing, type));
  }
  const auto cost = node->timing.write_cost(value.size(), type);
  if (!with_response) {
    co_await node->spend(cost);
    if (!node->is_up()) co_return fail(not_connected_text());
    (void)node->model->on_write(c->uuid, value, type);
    // The model's own answer is discarded, because a write without response has nothing to carry
    // it back. Success means only that the value went out with the link still up.
    co_return Status{};
  }
  // The value reaches the device halfway through its round trips; whatever the
  // device notifies in reaction can overtake the write's own response.
  const auto there = cost / 2;
  // Both steps are timed from here. With a cost of 60 ms the device gets the value at 30 and the
  // response lands at 60; if the first step wakes at 35, the second sleeps only 25.
  const auto start = Clock::now();
  co_await node->spend_until(there, start + there);
  if (!node->is_up()) co_return fail(not_connected_text());
  auto answer = node->model->on_write(c->uuid, value, type);
  co_await node->spend_until(cost - there, start + cost);
  // Added on top of the exchange and not counted as link time.
  if (faults.write_response_delay) co_await runtime::sleep_for(*faults.write_response_delay);
  co_return answer;
}

asio::awaitable<Status> op_subscribe(std::shared_ptr<Node> node, Characteristic wanted) {
  auto c = usable(*node, wanted);
  if (!c) co_return fail(c.error());
  if (!c->has(property::notify) && !c->has(property::indicate)) {
    co_return fail("characteristic " + c->uuid + " does not notify");
  }
  if (auto refused = node->current_faults().subscribe_error) co_return fail(*refused);
  co_await node->spend(node->timing.round_trip());
  // Testing the link and inserting under one lock keeps a link that ends meanwhile from leaving a
  // subscription behind. Subscribing twice has no further effect, and anything notified before
  // this point is dropped.
  std::lock_guard lock(node->mutex);
  if (!node->connected) co_return fail(not_connected_text());
  node->subscribed.insert(c->uuid);
  co_return Status{};
}

asio::awaitable<Result<std::int16_t>> op_read_rssi(std::shared_ptr<Node> node) {
  if (!node->is_up()) co_return fail(not_connected_text());
  co_await node->spend(node->timing.connection_interval);
  // Read after the wait from the model's advertisement, the same source properties() uses.
  auto rssi = node->model->advertisement().rssi;
  if (!rssi) co_return fail("RSSI unavailable");
  co_return *rssi;
}

asio::awaitable<Result<std::unique_ptr<NotificationStream>>> op_notifications(std::shared_ptr<Node> node) {
  // The practically unlimited capacity keeps a slow reader from losing notifications; they pile up
  // until taken.
  auto [sender, receiver] = runtime::mpsc<TimedNotification>(std::numeric_limits<std::size_t>::max());
  // Registered under the same lock that end_link() takes, so a link ending at this moment either
  // refuses the stream or closes it.
  std::lock_guard lock(node->mutex);
  if (!node->connected) co_return fail(not_connected_text());
  node->streams.push_back(std::move(sender));
  co_return std::unique_ptr<NotificationStream>(std::make_unique<SimStream>(std::move(receiver)));
}

asio::awaitable<Result<std::optional<PeripheralProperties>>> op_properties(std::shared_ptr<Node> node) {
  // Needs no link and spends no link time, and the optional is always filled.
  co_return std::optional<PeripheralProperties>(node->model->advertisement());
}

// A thin handle whose state all lives in the Node, so separate handles to one peripheral see the
// same link, discovery and faults.
class SimPeripheral final : public Peripheral {
 public:
  explicit SimPeripheral(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::string id() const override { return node_->id; }
  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    return op_properties(node_);
  }
  asio::awaitable<Result<bool>> is_connected() override { return op_is_connected(node_); }
  asio::awaitable<Status> connect() override { return op_connect(node_); }
  asio::awaitable<Status> disconnect() override { return op_disconnect(node_); }
  asio::awaitable<Status> discover_services() override { return op_discover(node_); }

  std::vector<Service> services() const override {
    std::lock_guard lock(node_->mutex);
    return node_->discovered;
  }

  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lock(node_->mutex);
    std::vector<Characteristic> all;
    for (const auto& s : node_->discovered) all.insert(all.end(), s.characteristics.begin(), s.characteristics.end());
    return all;
  }

  asio::awaitable<Result<Bytes>> read(Characteristic c) override { return op_read(node_, std::move(c)); }
  asio::awaitable<Status> write(Characteristic c, Bytes value, WriteType type) override {
    return op_write(node_, std::move(c), std::move(value), type);
  }
  asio::awaitable<Status> subscribe(Characteristic c) override { return op_subscribe(node_, std::move(c)); }
  asio::awaitable<Result<std::int16_t>> read_rssi() override { return op_read_rssi(node_); }
  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    return op_notifications(node_);
  }

 private:
  std::shared_ptr<Node> node_;
};

// The controlling side of the same Node: it injects faults and link losses directly, without
// spending link time.
class Control final : public SimPeripheralControl {
 public:
  explicit Control(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::string id() const override { return node_->id; }
  // Replaces the whole set. An operation already past its own copy of the faults carries on with
  // the old ones.
  void set_faults(SimFaults faults) override {
    {
      std::lock_guard lock(node_->mutex);
      node_->faults = std::move(faults);
    }
    node_->changed();  // a connection-state fault changes what is_connected answers
  }
  SimFaults faults() const override { return node_->current_faults(); }
  SimDuration link_time() const override {
    std::lock_guard lock(node_->mutex);
    return node_->link_time;
  }
  void drop_link() override { node_->end_link(); }
  // The link and its subscriptions stay up, so a stream opened afterwards receives notifications
  // again.
  void end_streams() override {
    std::lock_guard lock(node_->mutex);
    node_->close_streams_locked();
  }
  std::size_t open_stream_count() const override {
    std::lock_guard lock(node_->mutex);
    return node_->streams.size();
  }

 private:
  std::shared_ptr<Node> node_;
};

// One wanted service is enough, found among either the advertised UUIDs or the service data. The
// text is compared exactly, so both sides must use the same letter case.
bool matches(const ScanFilter& filter, const PeripheralProperties& advert) {
  if (filter.services.empty()) return true;
  for (const auto& wanted : filter.services) {
    if (std::ranges::find(advert.service_uuids, wanted) != advert.service_uuids.end()) return true;
    if (advert.service_data.contains(wanted)) return true;
  }
  return false;
}

}  // namespace

struct SimCentral::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  const Options options;
  const ChangeCount changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  const AdapterPresence present = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex mutex;  // guards the fields below
  // Everything added to the simulation; `seen` holds those that matched the filter during a scan,
  // in the order they were first seen.
  std::vector<std::shared_ptr<Node>> in_range;
  std::vector<std::shared_ptr<Node>> seen;
  bool scanning = false;
  ScanFilter filter;
  std::size_t scan_starts = 0;
  std::shared_ptr<Adapter> adapter;

  // Answers whether the adapter's list grew.
  bool see_locked(const std::shared_ptr<Node>& node) {
    // Once listed, a peripheral stays listed even if a later filter would not match it. The
    // model's advertisement() runs under the adapter's mutex here, so it must not call back into
    // the central.
    if (std::ranges::find(seen, node) != seen.end()) return false;
    if (!matches(filter, node->model->advertisement())) return false;
    seen.push_back(node);
    return true;
  }

  std::optional<std::uint64_t> change_count() const {
    std::vector<std::shared_ptr<Node>> listed;
    {
      std::lock_guard lock(mutex);
      // Copied so that the models are asked without the adapter's mutex held.
      listed = seen;
    }
    // A model's advertisement changes without the radio doing anything: its
    // revision is looked at here, as the radio would hear a new packet.
    for (const auto& node : listed) {
      const auto revision = node->model->advertisement_revision();
      if (!revision) return std::nullopt;
      bool moved = false;
      {
        std::lock_guard lock(node->mutex);
        // The first look at a node counts as a move, since an empty value differs from any
        // revision.
        moved = node->advertisement_seen != revision;
        node->advertisement_seen = revision;
      }
      if (moved) node->changed();
    }
    // Loaded last, so the answer includes the moves just counted.
    return changes->load();
  }
};

namespace {

class SimAdapter final : public Adapter {
 public:
  // The adapter is owned by the Impl it points to, so the pointer is weak to avoid a cycle.
  explicit SimAdapter(std::weak_ptr<SimCentral::Impl> impl) : impl_(std::move(impl)) {}

  asio::awaitable<Status> start_scan(ScanFilter filter) override {
    auto impl = impl_.lock();
    if (!impl) co_return fail("the adapter is gone");
    std::lock_guard lock(impl->mutex);
    if (!impl->present->load()) co_return fail(kAdapterGoneText);
    impl->scanning = true;
    impl->filter = std::move(filter);
    ++impl->scan_starts;
    bool grew = false;
    // see_locked() stands first on purpose: with `grew ||` in front, the loop would stop listing
    // peripherals after the first new one.
    for (const auto& node : impl->in_range) grew = impl->see_locked(node) || grew;
    if (grew) impl->changes->fetch_add(1);
    co_return Status{};
  }

  asio::awaitable<Status> stop_scan() override {
    auto impl = impl_.lock();
    if (!impl) co_return fail("the adapter is gone");
    std::lock_guard lock(impl->mutex);
    if (!impl->present->load()) co_return fail(kAdapterGoneText);
    // The list stays, so peripherals found by the scan can still be read and connected.
    impl->scanning = false;
    co_return Status{};
  }

  asio::awaitable<Result<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    auto impl = impl_.lock();
    if (!impl) co_return fail("the adapter is gone");
    std::vector<std::shared_ptr<Peripheral>> list;
    std::lock_guard lock(impl->mutex);
    if (!impl->present->load()) co_return fail(kAdapterGoneText);
    for (const auto& node : impl->seen) list.push_back(std::make_shared<SimPeripheral>(node));
    co_return list;
  }

  std::optional<std::uint64_t> change_count() const override {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    return impl->change_count();
  }

 private:
  std::weak_ptr<SimCentral::Impl> impl_;
};

}  // namespace

SimCentral::SimCentral() : SimCentral(Options{}) {}

SimCentral::SimCentral(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Set in the body because the adapter needs a weak pointer to the finished `impl_`. Without an
  // adapter, adapters() answers an empty list.
  if (impl_->options.has_adapter) impl_->adapter = std::make_shared<SimAdapter>(impl_);
}

SimCentral::~SimCentral() = default;

std::shared_ptr<SimPeripheralControl> SimCentral::add_peripheral(std::string id,
                                                                 std::shared_ptr<SimPeripheralModel> model,
                                                                 std::optional<SimLinkTiming> timing) {
  auto node = std::make_shared<Node>(std::move(id), std::move(model), timing.value_or(impl_->options.timing),
                                     impl_->changes, impl_->present);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->in_range.push_back(node);
    // Out of the adapter's sight for now, so the list is unchanged and the count stays put. The
    // next matching scan picks the node up from `in_range`.
    if (!impl_->scanning || !impl_->see_locked(node)) return std::make_shared<Control>(node);
  }
  impl_->changes->fetch_add(1);
  return std::make_shared<Control>(node);
}

// The model, timing and faults move to a new Node under the new identifier, while link time starts
// again from zero. Existing handles and controls stay with the old Node, whose link is ended.
Result<std::shared_ptr<SimPeripheralControl>> SimCentral::rotate_id(const std::string& old_id, std::string new_id) {
  std::shared_ptr<Node> old;
  std::shared_ptr<Node> fresh;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = std::ranges::find_if(impl_->in_range, [&](const auto& n) { return n->id == old_id; });
    if (it == impl_->in_range.end()) return fail("no simulated peripheral " + old_id);
    old = *it;
    fresh = std::make_shared<Node>(std::move(new_id), old->model, old->timing, impl_->changes, impl_->present);
    // Written without the new node's lock, as no one else can reach it yet.
    fresh->faults = old->current_faults();
    *it = fresh;
    std::erase(impl_->seen, old);
    // The new identifier goes to the end of the list. With no scan running, the peripheral is
    // missing from it until the next one.
    if (impl_->scanning) impl_->see_locked(fresh);
  }
  impl_->changes->fetch_add(1);
  // Done after the adapter's mutex is released, because it calls into the model.
  old->end_link();
  return std::shared_ptr<SimPeripheralControl>(std::make_shared<Control>(fresh));
}

void SimCentral::set_adapter_present(bool present) {
  if (!impl_->adapter) return;
  std::vector<std::shared_ptr<Node>> links;
  {
    std::lock_guard lock(impl_->mutex);
    // Setting the state it already has does nothing, and the count does not move.
    if (impl_->present->exchange(present) == present) return;
    if (!present) {
      // The system forgets the adapter's scan and every device it had seen.
      impl_->scanning = false;
      impl_->seen.clear();
      // All peripherals in range are taken, since `seen` has just been cleared. Presence is
      // already false here, so a connect still under way either finds that out or has its new link
      // ended below.
      links = impl_->in_range;
    }
  }
  impl_->changes->fetch_add(1);
  for (const auto& node : links) node->end_link();
}

bool SimCentral::adapter_present() const { return impl_->present->load(); }

// Counts the starts that were accepted, repeats during a running scan included.
std::size_t SimCentral::scan_start_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scan_starts;
}

asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> SimCentral::adapters() {
  std::vector<std::shared_ptr<Adapter>> list;
  // The same adapter object is handed out each time, also after it went away and came back. An
  // absent adapter gives an empty list, not a failure.
  if (impl_->adapter && impl_->present->load()) list.push_back(impl_->adapter);
  co_return list;
}

}  // namespace zelvo::platform::ble
