/*
 * Exercises the simulated central directly, with no bus in between: scans, links, discovery,
 * reads, writes and notifications, then injected faults, link timing, id rotation and the loss of
 * the adapter. A model gives the radio its advertisement and services and echoes a write through
 * the callback it received on connect; the tests read that echo back from a notification stream.
 * Scan, connect, discover and subscribe come in that order, and the ready() helpers run through
 * them for cases that start from a working link. Cases about delays replace the instant timing
 * with slow intervals, so that real waits can be put in order.
 */
#include "platform/ble/sim_central.hpp"

#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/timeout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::platform::ble {
namespace {

using runtime::testing::Clock;
using runtime::testing::ms_since;
using runtime::testing::RuntimeTest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Uuid kService = "0000aaaa-0000-1000-8000-00805f9b34fb";
// Not one of EchoModel's services or characteristics, so it also serves as a uuid that discovery
// cannot turn up.
const Uuid kOther = "0000bbbb-0000-1000-8000-00805f9b34fb";
const Uuid kBoth = "00000001-0000-1000-8000-00805f9b34fb";      // write | write without response
const Uuid kNoReply = "00000002-0000-1000-8000-00805f9b34fb";   // write without response only
const Uuid kAcked = "00000003-0000-1000-8000-00805f9b34fb";     // write only
const Uuid kEcho = "00000004-0000-1000-8000-00805f9b34fb";      // notify
const Uuid kValue = "00000005-0000-1000-8000-00805f9b34fb";     // read
const Uuid kSilent = "00000006-0000-1000-8000-00805f9b34fb";    // notify, never subscribed

// Echoes every write on kEcho (and on kSilent), records what it was sent.
class EchoModel : public SimPeripheralModel {
 public:
  // With the default, the device advertises no service and is found only by a scan without a
  // filter.
  explicit EchoModel(std::vector<Uuid> advertised = {}) : advertised_(std::move(advertised)) {}

  PeripheralProperties advertisement() const override {
    PeripheralProperties p;
    p.name = "echo";
    p.service_uuids = advertised_;
    p.rssi = -60;
    return p;
  }
  std::vector<Service> services() const override {
    // Discovery reports these in this order, and one test checks positions 0, 1 and 3 as well as
    // the count of six.
    return {{kService,
             {{kBoth, kService, property::write | property::write_without_response},
              {kNoReply, kService, property::write_without_response},
              {kAcked, kService, property::write},
              {kEcho, kService, property::notify},
              {kValue, kService, property::read},
              {kSilent, kService, property::notify}}}};
  }
  void on_connect(SimNotify notify) override {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }
  // Answers for any uuid; refusing a characteristic without the read property is left to the
  // simulation, which the tests check separately.
  Result<Bytes> on_read(const Uuid&) override { return Bytes{1, 2, 3}; }
  Status on_write(const Uuid& uuid, ByteView value, WriteType type) override {
    SimNotify notify;
    {
      std::lock_guard lock(mutex_);
      writes.push_back({uuid, type, Bytes(value.begin(), value.end())});
      // Copied under the lock, called without it, so that notify may lead back into the model
      // without blocking on mutex_.
      notify = notify_;
    }
    if (notify) {
      // kSilent goes first so that, if a stream let unsubscribed notifications through, this one
      // would show up ahead of the kEcho value a test reads.
      notify(kSilent, Bytes(value.begin(), value.end()));
      notify(kEcho, Bytes(value.begin(), value.end()));
    }
    return {};
  }
  // The device notifies on its own, from the calling thread.
  void notify_now(const Uuid& uuid, Bytes value) {
    SimNotify notify;
    {
      std::lock_guard lock(mutex_);
      notify = notify_;
    }
    // Before the first connect there is no callback and the notification is dropped.
    if (notify) notify(uuid, std::move(value));
  }

  struct Write {
    Uuid uuid;
    WriteType type;
    Bytes value;
  };
  std::vector<Write> recorded() {
    std::lock_guard lock(mutex_);
    return writes;
  }

 private:
  std::vector<Uuid> advertised_;
  std::mutex mutex_;
  SimNotify notify_;
  std::vector<Write> writes;
};

// Takes a function and not a single field, because set_faults() replaces the whole set and some
// cases need two faults at once.
template <class F>
SimFaults faults(F set) {
  SimFaults f;
  set(f);
  return f;
}

Characteristic chr(const Uuid& uuid) { return {uuid, kService, 0}; }

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class SimCentralTest : public RuntimeTest {
 protected:
  // Instant timing lets these cases run without waiting for simulated air time; a case that needs
  // other options builds its own SimCentral.
  SimCentral central{{.has_adapter = true, .timing = SimLinkTiming::instant()}};

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::testing::run(rt, std::move(task));
  }

  std::shared_ptr<Adapter> adapter() {
    auto list = run(central.adapters());
    EXPECT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
    return list->front();
  }

  std::vector<std::shared_ptr<Peripheral>> seen(Adapter& a) {
    auto list = run(a.peripherals());
    EXPECT_TRUE(list.has_value()) << list.error();
    return *list;
  }

  // A scanned, connected, discovered peripheral with kEcho subscribed.
  std::shared_ptr<Peripheral> ready(const std::shared_ptr<SimPeripheralModel>& model) {
    // The order follows what the simulation allows: a peripheral is visible only after a scan,
    // discovery needs a link, and characteristics are known only after discovery. The scan has no
    // filter because a model may advertise no service. front() is dev-1 as long as the adapter has
    // seen nothing else before.
    auto a = adapter();
    central.add_peripheral("dev-1", model);
    EXPECT_TRUE(run(a->start_scan({})));
    auto p = seen(*a).front();
    EXPECT_TRUE(run(p->connect()));
    EXPECT_TRUE(run(p->discover_services()));
    EXPECT_TRUE(run(p->subscribe(chr(kEcho))));
    return p;
  }
};

std::vector<std::string> ids(const std::vector<std::shared_ptr<Peripheral>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->id());
  return out;
}

TEST_F(SimCentralTest, NoAdapterListsNone) {
  SimCentral none{{.has_adapter = false, .timing = SimLinkTiming::instant()}};
  auto list = run(none.adapters());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(SimCentralTest, AdapterSeesOnlyWhatAScanMatched) {
  auto a = adapter();
  central.add_peripheral("plain", std::make_shared<EchoModel>());
  central.add_peripheral("tagged", std::make_shared<EchoModel>(std::vector<Uuid>{kService}));
  EXPECT_TRUE(seen(*a).empty()) << "nothing is seen before a scan";

  ASSERT_TRUE(run(a->start_scan({{kService}})));
  EXPECT_EQ(ids(seen(*a)), std::vector<std::string>{"tagged"});

  // The new scan adds to what was seen and does not start over: tagged keeps its first place,
  // plain follows now that the filter is gone, and late is picked up while the scan runs.
  ASSERT_TRUE(run(a->start_scan({})));
  central.add_peripheral("late", std::make_shared<EchoModel>(std::vector<Uuid>{kOther}));
  EXPECT_EQ(ids(seen(*a)), (std::vector<std::string>{"tagged", "plain", "late"}));

  ASSERT_TRUE(run(a->stop_scan()));
  central.add_peripheral("after-stop", std::make_shared<EchoModel>());
  EXPECT_EQ(seen(*a).size(), 3u) << "a peripheral appearing with no scan running is not seen";
  EXPECT_EQ(central.scan_start_count(), 2u);

  auto props = run(seen(*a).front()->properties());
  ASSERT_TRUE(props && *props);
  EXPECT_EQ((*props)->name, "echo");
  EXPECT_EQ((*props)->rssi, -60);
}

TEST_F(SimCentralTest, DiscoveryReportsCharacteristicsWithTheirPropertyBits) {
  auto a = adapter();
  central.add_peripheral("dev-1", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = seen(*a).front();

  EXPECT_TRUE(p->characteristics().empty());
  auto early = run(p->discover_services());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "peripheral is not connected");

  ASSERT_TRUE(run(p->connect()));
  EXPECT_EQ(run(p->is_connected()), true);
  ASSERT_TRUE(run(p->discover_services()));
  ASSERT_EQ(p->services().size(), 1u);
  auto list = p->characteristics();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].properties, property::write | property::write_without_response);
  EXPECT_TRUE(list[1].has(property::write_without_response));
  EXPECT_FALSE(list[1].has(property::write));
  EXPECT_EQ(list[3].properties, property::notify);

  ASSERT_TRUE(run(p->disconnect()));
  EXPECT_EQ(run(p->is_connected()), false);
  ASSERT_TRUE(run(p->connect()));
  EXPECT_TRUE(p->characteristics().empty()) << "a new link needs a new discovery";
}

TEST_F(SimCentralTest, OperationsTheCharacteristicDoesNotPermitAreRefused) {
  auto model = std::make_shared<EchoModel>();
  auto p = ready(model);
  struct Case {
    const char* what;
    Status outcome;
    const char* text;
  };
  // The operations run while this table is built, in the order written; the loop afterwards only
  // looks at their outcomes. None of them may reach the model, which is why its record is checked
  // for emptiness before the two permitted writes.
  const Case cases[] = {
      {"with response on a write-without-response characteristic",
       run(p->write(chr(kNoReply), bytes("x"), WriteType::with_response)), "does not permit writes with response"},
      {"without response on a write characteristic",
       run(p->write(chr(kAcked), bytes("x"), WriteType::without_response)),
       "does not permit writes without response"},
      {"subscribe to a characteristic that does not notify", run(p->subscribe(chr(kAcked))), "does not notify"},
      {"write to an undiscovered characteristic",
       run(p->write(chr(kOther), bytes("x"), WriteType::with_response)), "was not discovered"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_THAT(c.outcome.error(), HasSubstr(c.text)) << c.what;
  }
  auto unreadable = run(p->read(chr(kEcho)));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), HasSubstr("does not permit reads"));
  EXPECT_EQ(run(p->read(chr(kValue))), (Bytes{1, 2, 3}));
  EXPECT_TRUE(model->recorded().empty()) << "a refused write never reaches the device";

  ASSERT_TRUE(run(p->write(chr(kBoth), bytes("a"), WriteType::with_response)));
  ASSERT_TRUE(run(p->write(chr(kBoth), bytes("b"), WriteType::without_response)));
  auto writes = model->recorded();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].type, WriteType::with_response);
  EXPECT_EQ(writes[1].type, WriteType::without_response);
  EXPECT_EQ(writes[1].value, bytes("b"));
}

TEST_F(SimCentralTest, EachStreamBuffersFromItsOwnOpening) {
  auto p = ready(std::make_shared<EchoModel>());
  auto first = run(p->notifications());
  ASSERT_TRUE(first);
  // Arrives while nobody waits on the stream: it must stay buffered.
  ASSERT_TRUE(run(p->write(chr(kBoth), bytes("one"), WriteType::with_response)));
  // Opened between the two writes: first gets "one" and "two", second only "two".
  auto second = run(p->notifications());
  ASSERT_TRUE(second);
  ASSERT_TRUE(run(p->write(chr(kBoth), bytes("two"), WriteType::without_response)));

  auto a1 = run((*first)->next());
  auto a2 = run((*first)->next());
  auto b1 = run((*second)->next());
  ASSERT_TRUE(a1 && a2 && b1);
  // kSilent notified too, but nobody subscribed it.
  EXPECT_EQ(a1->uuid, kEcho);
  EXPECT_EQ(a1->value, bytes("one"));
  EXPECT_EQ(a2->value, bytes("two"));
  EXPECT_EQ(b1->value, bytes("two")) << "a stream does not see notifications from before it was opened";
}

TEST_F(SimCentralTest, StreamsEndWithTheLinkOrWhenTheDeviceClosesThem) {
  SimCentral c{{.has_adapter = true, .timing = SimLinkTiming::instant()}};
  auto a = run(c.adapters())->front();
  auto control = c.add_peripheral("dev-1", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = run(a->peripherals())->front();

  auto closed = run(p->notifications());
  ASSERT_FALSE(closed) << "no stream without a link";

  ASSERT_TRUE(run(p->connect()));
  ASSERT_TRUE(run(p->discover_services()));
  ASSERT_TRUE(run(p->subscribe(chr(kEcho))));
  auto stream = std::move(*run(p->notifications()));
  ASSERT_TRUE(run(p->write(chr(kBoth), bytes("last"), WriteType::with_response)));
  control->drop_link();
  EXPECT_EQ(run(p->is_connected()), false);
  auto drained = run(stream->next());
  ASSERT_TRUE(drained) << "what arrived before the drop is still delivered";
  EXPECT_EQ(drained->value, bytes("last"));
  EXPECT_EQ(run(stream->next()), std::nullopt);

  ASSERT_TRUE(run(p->connect()));
  ASSERT_TRUE(run(p->discover_services()));
  auto fresh = std::move(*run(p->notifications()));
  // The stream of the dropped link is still held by the test but has ended, so it is not counted.
  EXPECT_EQ(control->open_stream_count(), 1u);
  // A waiter parked on next() sees the end too.
  auto waiting = rt.spawn_future(fresh->next());
  // Ends the streams only. The link stays up, as the last check confirms, so the end of a stream
  // alone does not prove a disconnect.
  control->end_streams();
  EXPECT_EQ(runtime::testing::wait(std::move(waiting)), std::nullopt);
  EXPECT_EQ(run(p->is_connected()), true);
}

TEST_F(SimCentralTest, FaultKnobs) {
  auto a = adapter();
  auto control = central.add_peripheral("dev-1", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = seen(*a).front();

  control->set_faults(faults([](SimFaults& f) { f.connect_error = "peer refused"; }));
  EXPECT_EQ(run(p->connect()).error(), "peer refused");

  // Replaces the earlier fault: connect_error is no longer set, so the connect hangs where it was
  // refused before.
  control->set_faults(faults([](SimFaults& f) { f.connect_hangs = true; }));
  auto hung = run(runtime::with_timeout(p->connect(), 30ms));
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error(), HasSubstr("timed out"));
  EXPECT_EQ(run(p->is_connected()), false);

  control->set_faults(faults([](SimFaults& f) { f.connection_state_error = "Channel Closed by peer"; }));
  EXPECT_EQ(run(p->is_connected()).error(), "Channel Closed by peer");

  control->set_faults(faults([](SimFaults& f) { f.write_error = "write not permitted"; }));
  // The write fault does not get in the way of connecting; it is repeated in the next two sets
  // because each replaces the one before.
  ASSERT_TRUE(run(p->connect()));
  control->set_faults(faults([](SimFaults& f) {
    f.discovery_hangs = true;
    f.write_error = "write not permitted";
  }));
  EXPECT_FALSE(run(runtime::with_timeout(p->discover_services(), 30ms)));
  control->set_faults(faults([](SimFaults& f) { f.write_error = "write not permitted"; }));
  // Works on the same link, so the discovery given up a moment ago has left nothing that blocks a
  // second try.
  ASSERT_TRUE(run(p->discover_services()));
  EXPECT_EQ(run(p->write(chr(kBoth), bytes("x"), WriteType::with_response)).error(), "write not permitted");
}

TEST_F(SimCentralTest, AWriteLongerThanTheLinkCarriesIsRefusedLikeARealStack) {
  auto model = std::make_shared<EchoModel>();
  auto p = ready(model);
  struct Case {
    std::size_t length;
    WriteType type;
    const char* refusal;  // nullptr: accepted
  };
  // MTU 247: one packet carries 244 bytes; a write with response may go as a
  // long write of up to 512.
  const Case cases[] = {
      {244, WriteType::without_response, nullptr},
      {245, WriteType::without_response,
       "The value's length is invalid. (245 bytes; a write without response carries at most 244 at MTU 247)"},
      {512, WriteType::with_response, nullptr},
      {513, WriteType::with_response,
       "The value's length is invalid. (513 bytes; a write with response carries at most 512 at MTU 247)"},
  };
  for (const auto& c : cases) {
    auto written = run(p->write(chr(kBoth), Bytes(c.length, 'x'), c.type));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(written) << c.length << ": " << written.error();
    } else {
      ASSERT_FALSE(written) << c.length;
      EXPECT_EQ(written.error(), c.refusal);
    }
  }
  auto writes = model->recorded();
  ASSERT_EQ(writes.size(), 2u) << "a refused write never reaches the device";
  EXPECT_EQ(writes[0].value.size(), 244u);
  EXPECT_EQ(writes[1].value.size(), 512u);

  SimLinkTiming no_long_writes;
  no_long_writes.mtu = 23;
  no_long_writes.max_long_write = 0;
  // Without long writes a write with response is limited to one packet like the other kind: 23
  // bytes of MTU less 3 of ATT header gives 20. The defaults in the next line give 247 - 3 = 244.
  EXPECT_EQ(no_long_writes.max_write_length(WriteType::with_response), 20u);
  EXPECT_EQ(SimLinkTiming{}.max_write_length(WriteType::without_response), 244u);
}

TEST_F(SimCentralTest, ADelayedWriteResponseLetsTheReplyArriveFirst) {
  auto a = adapter();
  auto control = central.add_peripheral("dev-1", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = seen(*a).front();
  ASSERT_TRUE(run(p->connect()));
  ASSERT_TRUE(run(p->discover_services()));
  ASSERT_TRUE(run(p->subscribe(chr(kEcho))));
  auto stream = std::move(*run(p->notifications()));
  // Puts the response far beyond the lifetime of the test. Only the response is delayed; the model
  // gets the value and echoes it at once, since the timing is instant.
  control->set_faults(faults([](SimFaults& f) { f.write_response_delay = std::chrono::hours(1); }));

  // The write is abandoned long before its response would come; the echo of the
  // value it carried is already there.
  auto write =
      rt.spawn_future(runtime::with_timeout(p->write(chr(kBoth), bytes("early"), WriteType::with_response), 200ms));
  auto echo = run(stream->next());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->value, bytes("early"));
  // The caller sees a timeout although the device has acted on the write, so a timed-out write
  // says nothing about whether the value arrived.
  auto outcome = runtime::testing::wait(std::move(write));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("timed out"));
}

TEST(SimLinkTimingTest, CostsFollowPacketsAndIntervals) {
  SimLinkTiming t;
  t.connection_interval = 10ms;
  t.mtu = 23;  // 20 bytes of value per packet
  t.packets_per_interval = 4;
  struct Case {
    std::size_t length;
    WriteType type;
    SimDuration cost;
  };
  // A write with response costs a round trip of two intervals per packet: 21 bytes need 2 packets,
  // so 2 x 20 ms = 40 ms, and 50 bytes need 3, so 60 ms. An empty value still takes one packet.
  // Without response four packets share an interval, 2.5 ms each, so 80 bytes in 4 packets cost 10
  // ms.
  const Case cases[] = {
      {0, WriteType::with_response, 20ms},     {20, WriteType::with_response, 20ms},
      {21, WriteType::with_response, 40ms},    {50, WriteType::with_response, 60ms},
      {20, WriteType::without_response, 2500us}, {80, WriteType::without_response, 10ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.write_cost(c.length, c.type), c.cost) << c.length;
  }
  EXPECT_EQ(SimLinkTiming{}.packets(244), 1u) << "MTU 247 carries 244 bytes";
  EXPECT_EQ(SimLinkTiming{}.packets(245), 2u);
}

TEST_F(SimCentralTest, LinkTimeIsAccountedAndSpent) {
  // A 4 ms interval with 4 packets gives round numbers: 8 ms for a round trip, 1 ms for a packet
  // without response. Subscribing costs one round trip, and 50 bytes at 20 per packet are 3 round
  // trips, 24 ms.
  SimLinkTiming t;
  t.connection_interval = 4ms;
  t.connect = 10ms;
  t.discovery = 12ms;
  t.mtu = 23;
  t.packets_per_interval = 4;
  SimCentral c{{.has_adapter = true, .timing = t}};
  auto a = run(c.adapters())->front();
  auto control = c.add_peripheral("dev-1", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = run(a->peripherals())->front();
  EXPECT_EQ(control->link_time(), SimDuration::zero());

  const auto start = Clock::now();
  ASSERT_TRUE(run(p->connect()));                                                          // 10
  ASSERT_TRUE(run(p->discover_services()));                                                // 12
  ASSERT_TRUE(run(p->subscribe(chr(kEcho))));                                              // 8
  auto stream = std::move(*run(p->notifications()));
  ASSERT_TRUE(run(p->write(chr(kBoth), Bytes(50, 7), WriteType::with_response)));          // 24
  ASSERT_TRUE(run(p->write(chr(kBoth), Bytes(20, 7), WriteType::without_response)));       // 1
  ASSERT_TRUE(run(stream->next()));  // 50-byte echo: 3 ms
  ASSERT_TRUE(run(stream->next()));  // 20-byte echo: 1 ms
  const auto expected = 10ms + 12ms + 8ms + 24ms + 1ms + 3ms + 1ms;
  EXPECT_EQ(control->link_time(), expected);
  // The elapsed time is only bounded from below, by the 55 ms of steps that the test waits for one
  // after the other. The two echoes are left out because they can be on the air while the next
  // write is under way. There is no upper bound, as a busy machine may take longer.
  EXPECT_GE(ms_since(start), 10 + 12 + 8 + 24 + 1);
}


// Separate from SimCentralTest because that fixture comes with an instant central, while these
// cases build one with the timing they need and hand it to ready().
class SimTimingTest : public runtime::testing::RuntimeTest {
 protected:
  // Same steps as SimCentralTest::ready(), with the central passed in. A test that wants to notify
  // from the device side passes its own model to keep a handle on it.
  std::shared_ptr<Peripheral> ready(SimCentral& c, std::shared_ptr<EchoModel> model = std::make_shared<EchoModel>()) {
    auto a = runtime::testing::run(rt, c.adapters())->front();
    c.add_peripheral("dev-1", std::move(model));
    EXPECT_TRUE(runtime::testing::run(rt, a->start_scan({})));
    auto p = runtime::testing::run(rt, a->peripherals())->front();
    EXPECT_TRUE(runtime::testing::run(rt, p->connect()));
    EXPECT_TRUE(runtime::testing::run(rt, p->discover_services()));
    EXPECT_TRUE(runtime::testing::run(rt, p->subscribe(chr(kEcho))));
    return p;
  }

  // Starts from instant() and changes only the pacing, so the delays in a case come from its
  // packets. slow(40ms, 1) makes a packet without response take 40 ms; slow(50ms, 4) makes it 12.5
  // ms and a round trip 100 ms.
  static SimLinkTiming slow(SimDuration interval, std::size_t packets_per_interval) {
    auto t = SimLinkTiming::instant();
    t.connection_interval = interval;
    t.packets_per_interval = packets_per_interval;
    return t;
  }
};

// A wait can be given up in two ways: with_timeout cancels next() from outside, next_for() stops
// at its own limit. In both, the notification is still on the air when the wait ends after 5 ms,
// and it has to stay with the stream for the next reader.
TEST_F(SimTimingTest, AWaitAbandonedBeforeDeliveryLosesNothing) {
  using Next = std::function<asio::awaitable<Result<std::optional<Notification>>>(NotificationStream&)>;
  const struct {
    const char* name;
    Next next;
  } cases[] = {
      {"cancelled by with_timeout", [](NotificationStream& s) { return runtime::with_timeout(s.next(), 5ms); }},
      {"its own limit", [](NotificationStream& s) { return s.next_for(5ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimCentral central{{.has_adapter = true, .timing = slow(40ms, 1)}};
    auto p = ready(central);
    auto stream = std::move(*runtime::testing::run(rt, p->notifications()));
    // Reaches the device after 40 ms; its echo is on the air for another 40 ms.
    ASSERT_TRUE(runtime::testing::run(rt, p->write(chr(kBoth), bytes("kept"), WriteType::without_response)));
    auto abandoned = runtime::testing::run(rt, c.next(*stream));
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), "timed out after 5 ms");
    auto later = runtime::testing::run(rt, stream->next());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->value, bytes("kept"));
  }
}

// A notification reaching the stream just as a timed-out next_for() gives up
// belongs to exactly one call: the one that timed out, or the next. Swept
// around the deadline so that some rounds land between the deadline passing and
// the waiting task's next turn.
TEST_F(SimTimingTest, ANotificationAtTheDeadlineGoesToExactlyOneCall) {
  struct Case {
    const char* name;
    SimLinkTiming timing;
  };
  // With instant timing the notification lands around the deadline. At 2 ms per packet it lands
  // after the 1 ms limit, wherever in the sweep it was sent.
  const Case cases[] = {{"due at once", SimLinkTiming::instant()}, {"due after the deadline", slow(2ms, 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimCentral central{{.has_adapter = true, .timing = c.timing}};
    auto model = std::make_shared<EchoModel>();
    auto p = ready(central, model);
    std::shared_ptr<NotificationStream> stream = std::move(*runtime::testing::run(rt, p->notifications()));
    for (int round = 0; round < 300; ++round) {
      const auto limit = 1ms;
      // Goes from -100 to +100 microseconds in steps of 20: round 0 gives -100, round 5 gives 0,
      // round 10 gives +100, and round 11 starts over. The notification is thus aimed at 0.9 to
      // 1.1 ms after the wait began.
      const auto offset = std::chrono::microseconds((round % 11) * 20 - 100);
      auto first = rt.spawn_future(stream->next_for(limit));
      std::this_thread::sleep_for(limit + offset);
      // The round number as value exposes a double delivery too: a notification handed out twice
      // would turn up in the next round with the wrong number.
      model->notify_now(kEcho, bytes(std::to_string(round)));
      auto got = runtime::testing::wait(std::move(first));
      // Only a timed-out first wait leads here. If that call had swallowed the notification, this
      // one would run out as well and the round would fail.
      if (!got) got = runtime::testing::run(rt, stream->next_for(500ms));
      ASSERT_TRUE(got) << "round " << round << " lost its notification";
      ASSERT_TRUE(*got) << "round " << round << ": the stream ended";
      ASSERT_EQ((*got)->value, bytes(std::to_string(round))) << "round " << round;
    }
  }
}

TEST_F(SimTimingTest, ADeviceReplyCanOvertakeTheWriteResponse) {
  SimCentral c{{.has_adapter = true, .timing = slow(50ms, 4)}};
  auto p = ready(c);
  auto stream = std::move(*runtime::testing::run(rt, p->notifications()));
  // Round trip 100 ms; the device sees the value at 50 ms and its echo lands at 62.5 ms.
  auto write = rt.spawn_future(p->write(chr(kBoth), bytes("early"), WriteType::with_response));
  auto echo = runtime::testing::run(rt, stream->next());
  ASSERT_TRUE(echo);
  // A zero wait only asks whether the write has finished. At 62.5 ms of its 100 ms it must not
  // have.
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "the reply came after the write completed";
  EXPECT_TRUE(runtime::testing::wait(std::move(write)));
}


TEST_F(SimCentralTest, RotationMovesTheDeviceToANewPeripheral) {
  auto a = adapter();
  auto model = std::make_shared<EchoModel>();
  central.add_peripheral("before", model);
  central.add_peripheral("bystander", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  auto old = seen(*a).front();
  ASSERT_TRUE(run(old->connect()));

  auto rotated = central.rotate_id("before", "after");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ((*rotated)->id(), "after");
  EXPECT_EQ(run(old->is_connected()), false) << "the old link is gone";
  // The rotated device counts as newly seen and moves to the end, behind the bystander. No new
  // scan was started for it; the running one picks it up.
  EXPECT_EQ(ids(seen(*a)), (std::vector<std::string>{"bystander", "after"}));

  auto fresh = seen(*a).back();
  ASSERT_TRUE(run(fresh->connect()));
  ASSERT_TRUE(run(fresh->discover_services()));
  ASSERT_TRUE(run(fresh->write(chr(kAcked), bytes("hi"), WriteType::with_response)));
  EXPECT_EQ(model->recorded().back().value, bytes("hi")) << "the same device answers under the new id";

  EXPECT_FALSE(central.rotate_id("before", "again"));
}

// A lost adapter as the system's Bluetooth service shows it: the handle taken
// before it went refuses everything, links are gone and stay gone, and once it
// is back the same handle works but has seen nothing until a scan.
TEST_F(SimCentralTest, AnAdapterThatGoesTakesItsLinksAndComesBackEmpty) {
  auto model = std::make_shared<EchoModel>();
  auto p = ready(model);
  // Taken before the adapter goes, and used again after it is back: the handle itself must
  // survive.
  auto a = adapter();
  auto stream = run(p->notifications());
  ASSERT_TRUE(stream);
  const auto before = a->change_count();

  central.set_adapter_present(false);
  EXPECT_FALSE(central.adapter_present());
  EXPECT_TRUE(run(central.adapters())->empty());
  EXPECT_NE(a->change_count(), before);
  EXPECT_EQ(run(p->is_connected()), false);
  EXPECT_EQ(run((*stream)->next()), std::nullopt) << "the link's streams end with it";
  EXPECT_EQ(run(a->peripherals()).error(), kAdapterGoneText);
  EXPECT_EQ(run(a->start_scan({})).error(), kAdapterGoneText);
  EXPECT_EQ(run(p->connect()).error(), kAdapterGoneText);
  EXPECT_FALSE(run(p->write(chr(kAcked), bytes("x"), WriteType::with_response)));

  central.set_adapter_present(true);
  EXPECT_EQ(run(central.adapters())->size(), 1u);
  EXPECT_TRUE(seen(*a).empty()) << "nothing is seen again before a scan";
  ASSERT_TRUE(run(a->start_scan({})));
  auto again = seen(*a);
  // The device stayed registered with the central; only what the adapter had seen was forgotten.
  // That is why a scan is enough and add_peripheral is not called again.
  ASSERT_EQ(ids(again), std::vector<std::string>{"dev-1"});
  ASSERT_TRUE(run(again.front()->connect()));
  ASSERT_TRUE(run(again.front()->discover_services()));
  ASSERT_TRUE(run(again.front()->write(chr(kAcked), bytes("back"), WriteType::with_response)));
  EXPECT_EQ(model->recorded().back().value, bytes("back"));
}

// A model whose advertisement the test moves, telling the radio each time.
class RevisionedModel final : public EchoModel {
 public:
  // Giving a revision at all is what lets the adapter keep a change count; EchoModel does not
  // override this, and the end of the next test shows the effect.
  std::optional<std::uint64_t> advertisement_revision() const override { return revision.load(); }
  std::atomic<std::uint64_t> revision{0};
};

// Readers skip reading the peripherals again while the count stays: every
// change they could see must move it, and nothing else should.
TEST_F(SimCentralTest, TheChangeCountMovesWithEverythingAReaderWouldSee) {
  auto a = adapter();
  auto model = std::make_shared<RevisionedModel>();
  auto control = central.add_peripheral("dev-1", model);
  auto count = [&] {
    auto c = a->change_count();
    EXPECT_TRUE(c.has_value());
    // An absent count fails the check above and then reads as 0, which cannot pass for an
    // increase.
    return c.value_or(0);
  };
  ASSERT_TRUE(run(a->start_scan({})));
  auto p = seen(*a).front();
  auto before = count();

  // The steps build on each other and have to stay in this order: discovery needs the link made
  // before it, and the rotation at the end needs the dev-2 added by the first step. The new
  // advertisement is just a raised revision with the same content behind it.
  const std::pair<const char*, std::function<void()>> moves[] = {
      {"a device coming into view", [&] { central.add_peripheral("dev-2", std::make_shared<RevisionedModel>()); }},
      {"a new advertisement", [&] { ++model->revision; }},
      {"connecting", [&] { ASSERT_TRUE(run(p->connect())); }},
      {"discovering services", [&] { ASSERT_TRUE(run(p->discover_services())); }},
      {"a connection-state fault", [&] { control->set_faults(faults([](SimFaults& f) { f.connection_state_error = "gone"; })); }},
      {"the fault lifted", [&] { control->set_faults({}); }},
      {"disconnecting", [&] { ASSERT_TRUE(run(p->disconnect())); }},
      {"a rotated id", [&] { ASSERT_TRUE(central.rotate_id("dev-2", "dev-3")); }},
  };
  for (const auto& [what, move] : moves) {
    move();
    const auto now = count();
    EXPECT_GT(now, before) << what;
    before = now;
  }

  // Reads, writes and a scan that finds nothing new leave it.
  ASSERT_TRUE(run(p->connect()));
  ASSERT_TRUE(run(p->discover_services()));
  // Taken anew because the reconnect and discovery just above move the count themselves.
  before = count();
  ASSERT_TRUE(run(p->properties()));
  ASSERT_TRUE(run(p->is_connected()));
  ASSERT_TRUE(run(p->write(chr(kAcked), bytes("hi"), WriteType::with_response)));
  ASSERT_TRUE(run(a->start_scan({})));
  EXPECT_EQ(count(), before);

  // One peripheral that cannot tell leaves the adapter unable to.
  central.add_peripheral("plain", std::make_shared<EchoModel>());
  ASSERT_TRUE(run(a->start_scan({})));
  // nullopt tells a reader that it cannot skip: an unchanged count would hide a change in plain's
  // advertisement.
  EXPECT_EQ(a->change_count(), std::nullopt);
}

}  // namespace
}  // namespace zelvo::platform::ble
