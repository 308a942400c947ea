// The BlueZ central against the BlueZ double on a private bus: the double
// carries a simulated radio, so each case sets the scene on the radio and
// looks at it through the backend.

#include "platform/ble/bluez_central.hpp"
#include "platform/ble/sim_central.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/bluez_double.hpp"
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace zelvo::platform::ble {
namespace {

using runtime::testing::Clock;
using runtime::testing::ms_since;
using runtime::testing::run;
using zelvo::testing::BluezDouble;
using zelvo::testing::PrivateBus;
using namespace std::chrono_literals;

constexpr const char* kService = "0000feed-0000-1000-8000-00805f9b34fb";
constexpr const char* kReadable = "0000fe01-0000-1000-8000-00805f9b34fb";
constexpr const char* kWritable = "0000fe02-0000-1000-8000-00805f9b34fb";
constexpr const char* kNotifying = "0000fe03-0000-1000-8000-00805f9b34fb";
// Doubles as the peripheral's id, since the backend reports the Bluetooth address there; found()
// and connected() look for it by default.
constexpr const char* kAddress = "C0:FF:EE:00:00:01";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Answers reads with "hello", records writes and notifies each written value
// back on the notifying characteristic.
class EchoDevice final : public SimPeripheralModel {
 public:
  explicit EchoDevice(PeripheralProperties advert) : advert_(std::move(advert)) {}

  PeripheralProperties advertisement() const override {
    std::lock_guard lock(mutex_);
    return advert_;
  }
  // Changes only what the device advertises from now on. A test has to call settle() before it can
  // expect the backend to report the new value.
  void set_rssi(std::int16_t rssi) {
    std::lock_guard lock(mutex_);
    advert_.rssi = rssi;
  }
  // ConnectDiscoverReadWriteAndNotify checks the characteristics by position, so their order here
  // is part of what it expects.
  std::vector<Service> services() const override {
    return {{kService,
             {{kReadable, kService, property::read},
              {kWritable, kService, property::write | property::write_without_response},
              {kNotifying, kService, property::notify}}}};
  }
  void on_connect(SimNotify notify) override {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }
  Result<Bytes> on_read(const Uuid& uuid) override {
    if (uuid == kReadable) return bytes("hello");
    return fail("not readable");
  }
  Status on_write(const Uuid&, ByteView value, WriteType type) override {
    SimNotify notify;
    {
      std::lock_guard lock(mutex_);
      writes_.push_back({Bytes(value.begin(), value.end()), type});
      // The callback is copied under the lock and called after it is released, so a call back into
      // this model from notify cannot block on mutex_. Running it before the return also puts the
      // echo ahead of the write's result.
      notify = notify_;
    }
    if (notify) notify(kNotifying, Bytes(value.begin(), value.end()));
    return {};
  }
  std::vector<std::pair<Bytes, WriteType>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  PeripheralProperties advert_;
  SimNotify notify_;
  std::vector<std::pair<Bytes, WriteType>> writes_;
};

// The one name fills both name fields. Passing nullopt leaves the name or the RSSI out, which the
// tests use to see that a missing value is reported as missing.
PeripheralProperties advert(std::optional<std::string> name, std::optional<std::int16_t> rssi = -55) {
  PeripheralProperties p;
  p.name = name;
  p.advertised_name = name;
  p.rssi = rssi;
  return p;
}

// Sets one field and leaves the others at their defaults. The field type and the value type are
// deduced separately, so a string literal can be given to a field that merely accepts it by
// assignment.
template <class T, class V>
SimFaults faults(T SimFaults::*field, V value) {
  SimFaults f;
  f.*field = value;
  return f;
}

BluezLimits short_limits() {
  BluezLimits l;
  l.call = 2s;
  l.connect = 2s;
  l.services = 2s;
  l.startup = 2s;
  return l;
}

// Fixture joining three parts: the simulated radio sim, the BlueZ double that puts it on a private
// bus, and the central under test, which talks to that bus. A test usually adds peripherals,
// starts the double, starts the central and then gets a peripheral through found() or connected().
// Coroutines run on rt from the base fixture while the test thread waits in run().
class BluezCentralTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto started = PrivateBus::start();
    // Without a private bus the case is skipped, not failed. TearDown still runs then, with
    // central and double_ null, which reset() accepts.
    if (!started) GTEST_SKIP() << started.error();
    bus = std::move(*started);
  }

  void TearDown() override {
    // The client goes before the service it talks to, and the runtime its coroutines run on stops
    // last.
    central.reset();
    double_.reset();
    rt.stop();
  }

  void start_double(std::shared_ptr<Central> radio, bool powered = true) {
    auto d = BluezDouble::start(std::move(radio), {.bus_address = bus->address(), .powered = powered});
    ASSERT_TRUE(d) << d.error();
    double_ = std::move(*d);
  }
  void start_double(bool powered = true) { start_double(sim, powered); }

  void start_central(BluezLimits limits = short_limits()) {
    central = std::make_shared<BluezCentral>(BluezOptions{
        .bus_address = bus->address(), .limits = limits, .report_absent = [this](const std::string& line) {
          // Reports are appended under the mutex that the tests hold while reading them, since the
          // backend decides when and on which thread to call this.
          std::lock_guard lock(mutex);
          reports.push_back(line);
        }});
  }

  std::vector<std::shared_ptr<Adapter>> adapters() {
    auto list = run(rt, central->adapters());
    EXPECT_TRUE(list) << list.error();
    // A failed listing is recorded as a test failure and then looks like an empty list, so callers
    // need only check the size.
    return list ? *list : std::vector<std::shared_ptr<Adapter>>{};
  }

  // Lets the double publish what the radio shows and the backend apply it.
  void settle() {
    // The order matters: the double first puts the radio's state on the bus, then the backend
    // works through what has arrived. The other way round, the backend could be done before the
    // change was sent.
    double_->sync();
    auto settled = run(rt, central->settle());
    EXPECT_TRUE(settled) << settled.error();
  }

  std::shared_ptr<EchoDevice> add(const std::string& address, PeripheralProperties p = advert("ZELVO-1")) {
    auto model = std::make_shared<EchoDevice>(std::move(p));
    // The control is kept by address so that a test can later set faults on the peripheral or drop
    // its link. The peripheral belongs to sim, so a double started on another radio shows none of
    // these.
    controls[address] = sim->add_peripheral(address, model);
    return model;
  }

  // Adapter, scan started, the peripheral found.
  std::shared_ptr<Peripheral> found(const std::string& address = kAddress) {
    auto list = adapters();
    EXPECT_EQ(list.size(), 1u);
    if (list.empty()) return nullptr;
    adapter = list.front();
    EXPECT_TRUE(run(rt, adapter->start_scan({})));
    // The double puts what the radio sees on the bus at its next poll.
    const auto until = std::chrono::steady_clock::now() + runtime::testing::kHang;
    do {
      auto peripherals = run(rt, adapter->peripherals());
      EXPECT_TRUE(peripherals);
      if (!peripherals) return nullptr;
      for (auto& p : *peripherals) {
        if (p->id() == address) return p;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "no peripheral " << address;
    return nullptr;
  }

  std::shared_ptr<Peripheral> connected(const std::string& address = kAddress) {
    auto p = found(address);
    if (!p) return nullptr;
    auto up = run(rt, p->connect());
    EXPECT_TRUE(up) << up.error();
    // Reads, writes and subscriptions need discovered characteristics, so discovery is part of
    // getting connected. A failure in either step is recorded, but p is returned all the same.
    auto discovered = run(rt, p->discover_services());
    EXPECT_TRUE(discovered) << discovered.error();
    return p;
  }

  // The zero properties are no claim about the characteristic: the backend goes by what it
  // discovered under the uuid, as the successful writes and subscriptions with this value show.
  static Characteristic chr(const char* uuid) { return {uuid, kService, 0}; }

  std::unique_ptr<PrivateBus> bus;
  std::shared_ptr<SimCentral> sim =
      std::make_shared<SimCentral>(SimCentral::Options{.has_adapter = true, .timing = SimLinkTiming::instant()});
  std::map<std::string, std::shared_ptr<SimPeripheralControl>> controls;
  std::unique_ptr<BluezDouble> double_;
  std::shared_ptr<BluezCentral> central;
  std::shared_ptr<Adapter> adapter;
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST_F(BluezCentralTest, AnAdapterIsListedWhenPoweredAndNoneOtherwise) {
  struct Case {
    const char* name;
    bool bluez;
    bool has_adapter;
    bool powered;
    std::size_t adapters;
    std::size_t reports;
  };
  // Only the last row expects a report. With BlueZ on the bus, an adapter that is off or absent is
  // an ordinary empty list; without BlueZ, the flags for adapter and power have no effect because
  // no double is started.
  for (const auto& c : {Case{"present", true, true, true, 1, 0}, Case{"powered off", true, true, false, 0, 0},
                        Case{"no adapter", true, false, true, 0, 0}, Case{"no BlueZ", false, true, true, 0, 1}}) {
    SCOPED_TRACE(c.name);
    if (c.bluez) {
      start_double(std::make_shared<SimCentral>(SimCentral::Options{.has_adapter = c.has_adapter, .timing = {}}),
                   c.powered);
    }
    start_central();
    EXPECT_EQ(adapters().size(), c.adapters);
    EXPECT_EQ(adapters().size(), c.adapters);  // asked twice: still one report at most
    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), c.reports);
    if (c.reports) {
      EXPECT_NE(reports[0].find("org.bluez is not on the bus"), std::string::npos) << reports[0];
    }
    reports.clear();
    // Each row needs a central that has not reported yet and a bus without the previous double;
    // the last row depends on org.bluez having no owner again.
    central.reset();
    double_.reset();
  }
}

TEST_F(BluezCentralTest, NoBusAtAllMeansNoAdapterSaidOnce) {
  // The address names a socket that does not exist, so connecting to the bus itself fails. That is
  // a different report from the one for a bus without org.bluez, and asking twice must still give
  // just one.
  central = std::make_shared<BluezCentral>(BluezOptions{
      .bus_address = "unix:path=/nonexistent/zelvo/bus", .limits = short_limits(), .report_absent = [this](const std::string& line) {
        std::lock_guard lock(mutex);
        reports.push_back(line);
      }});
  EXPECT_TRUE(adapters().empty());
  EXPECT_TRUE(adapters().empty());
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("cannot reach the system bus"), std::string::npos) << reports[0];
}

TEST_F(BluezCentralTest, SwitchingTheAdapterOffAndOnFollowsPowered) {
  add(kAddress);
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  // Opened while the link is up, so that its end can be seen once the power goes.
  auto stream = run(rt, p->notifications());
  ASSERT_TRUE(stream);

  double_->set_powered(false);
  settle();
  EXPECT_TRUE(adapters().empty());
  EXPECT_EQ(run(rt, (*stream)->next()), std::nullopt) << "the link went down with the adapter";
  // adapter and p were obtained before the switch-off. They refuse with the reason now and work
  // again further down without being fetched anew.
  EXPECT_EQ(run(rt, adapter->start_scan({})).error(), "the Bluetooth adapter hci0 is switched off");
  EXPECT_EQ(run(rt, p->connect()).error(), "the Bluetooth adapter hci0 is switched off");

  double_->set_powered(true);
  settle();
  EXPECT_EQ(adapters().size(), 1u);
  EXPECT_TRUE(run(rt, adapter->start_scan({})));
  EXPECT_TRUE(run(rt, p->connect()));
}

TEST_F(BluezCentralTest, ScanResultsCarryTheAdvertisementData) {
  auto full = advert("ZELVO-4F2A", -61);
  full.service_uuids = {kService};
  full.service_data = {{kService, bytes("sd")}};
  full.manufacturer_data = {{0x02e5, bytes("md")}};
  add(kAddress, full);
  // Neither name nor RSSI, but the service the filter asks for, so it is listed and its missing
  // values can be checked.
  auto bare_advert = advert(std::nullopt, std::nullopt);
  bare_advert.service_uuids = {kService};
  add("C0:FF:EE:00:00:02", bare_advert);
  add("C0:FF:EE:00:00:03", advert("OTHER"));  // outside the filter
  start_double();
  start_central();

  auto list = adapters();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(run(rt, list[0]->start_scan({.services = {kService}})));
  auto filters = double_->discovery_filters();
  ASSERT_FALSE(filters.empty());
  EXPECT_EQ(filters.back().transport, "le");
  EXPECT_EQ(filters.back().uuids, std::vector<std::string>{kService});
  EXPECT_TRUE(double_->discovering());

  auto peripherals = run(rt, list[0]->peripherals());
  ASSERT_TRUE(peripherals);
  ASSERT_EQ(peripherals->size(), 2u);
  EXPECT_EQ((*peripherals)[0]->id(), kAddress) << "the Bluetooth address, in the order first seen";
  EXPECT_EQ((*peripherals)[1]->id(), "C0:FF:EE:00:00:02");

  auto props = run(rt, (*peripherals)[0]->properties());
  ASSERT_TRUE(props && *props);
  EXPECT_EQ((*props)->name, "ZELVO-4F2A");
  EXPECT_EQ((*props)->advertised_name, "ZELVO-4F2A");
  EXPECT_EQ((*props)->rssi, -61);
  EXPECT_EQ((*props)->service_uuids, std::vector<Uuid>{kService});
  EXPECT_EQ((*props)->service_data.at(kService), bytes("sd"));
  EXPECT_EQ((*props)->manufacturer_data.at(0x02e5), bytes("md"));

  auto bare = run(rt, (*peripherals)[1]->properties());
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->name, std::nullopt) << "the alias BlueZ makes from the address is no name";
  EXPECT_EQ((*bare)->rssi, std::nullopt);

  EXPECT_TRUE(run(rt, list[0]->stop_scan()));
  EXPECT_FALSE(double_->discovering());
  EXPECT_TRUE(run(rt, list[0]->stop_scan())) << "stopping an idle scan is no error";
}

TEST_F(BluezCentralTest, ConnectDiscoverReadWriteAndNotify) {
  auto device = add(kAddress);
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  EXPECT_EQ(run(rt, p->is_connected()), true);

  ASSERT_EQ(p->services().size(), 1u);
  EXPECT_EQ(p->services()[0].uuid, kService);
  const auto chars = p->characteristics();
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[0], (Characteristic{kReadable, kService, property::read}));
  EXPECT_EQ(chars[1], (Characteristic{kWritable, kService, property::write | property::write_without_response}));
  EXPECT_EQ(chars[2], (Characteristic{kNotifying, kService, property::notify}));

  EXPECT_EQ(run(rt, p->read(chr(kReadable))), bytes("hello"));

  // Two openers each see every notification.
  auto first = run(rt, p->notifications());
  auto second = run(rt, p->notifications());
  ASSERT_TRUE(first && second);
  // Both streams are open before anything is written, so two writes give two notifications on each
  // stream, four reads in the loop below.
  ASSERT_TRUE(run(rt, p->subscribe(chr(kNotifying))));
  ASSERT_TRUE(run(rt, p->write(chr(kWritable), bytes("one"), WriteType::with_response)));
  // The same bytes again, on purpose: a backend that only passed on changed values would lose this
  // second notification.
  ASSERT_TRUE(run(rt, p->write(chr(kWritable), bytes("one"), WriteType::without_response)));
  for (auto* stream : {&*first, &*second}) {
    for (int i = 0; i < 2; ++i) {
      auto n = run(rt, runtime::with_timeout((*stream)->next(), 5s));
      ASSERT_TRUE(n && *n) << "notification " << i;
      EXPECT_EQ((*n)->uuid, kNotifying);
      EXPECT_EQ((*n)->value, bytes("one")) << "a repeated value is still a notification";
    }
  }
  auto writes = device->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].second, WriteType::with_response);
  EXPECT_EQ(writes[1].second, WriteType::without_response);

  // The radio's own refusal reaches the caller in its words.
  controls[kAddress]->set_faults(faults(&SimFaults::write_error, "Writing is not permitted."));
  EXPECT_EQ(run(rt, p->write(chr(kWritable), bytes("x"), WriteType::with_response)).error(),
            "Writing is not permitted.");
  EXPECT_EQ(run(rt, p->read(chr("0000dead-0000-1000-8000-00805f9b34fb"))).error(),
            "characteristic 0000dead-0000-1000-8000-00805f9b34fb was not discovered");
  // An ATT write command spends 3 bytes of the MTU on its header, so 247 leaves 244. The write
  // fault is still set here; getting the length message instead shows that the length is checked
  // first.
  EXPECT_EQ(run(rt, p->write(chr(kWritable), Bytes(245, 0), WriteType::without_response)).error(),
            "a write without response carries at most 244 bytes at MTU 247; this one has 245");

  EXPECT_TRUE(run(rt, p->disconnect()));
  EXPECT_EQ(run(rt, p->is_connected()), false);
  EXPECT_EQ(run(rt, (*first)->next()), std::nullopt);
}

TEST_F(BluezCentralTest, RssiIsTheLastValueSeenAndNoneWithoutOne) {
  auto device = add(kAddress, advert("ZELVO-1", -70));
  add("C0:FF:EE:00:00:02", advert("ZELVO-2", std::nullopt));
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  EXPECT_EQ(run(rt, p->read_rssi()), -70);
  device->set_rssi(-48);
  settle();
  EXPECT_EQ(run(rt, p->read_rssi()), -48);

  auto quiet = connected("C0:FF:EE:00:00:02");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(run(rt, quiet->read_rssi()).error(), "no RSSI reading: BlueZ has seen no advertisement of C0:FF:EE:00:00:02");
  EXPECT_TRUE(run(rt, quiet->disconnect()));
  // The same call gave a different error while connected: the state of the link is checked before
  // the reading.
  EXPECT_EQ(run(rt, quiet->read_rssi()).error(), "peripheral is not connected");
}

TEST_F(BluezCentralTest, TheChangeCountMovesWithWhatReadersSeeAndNotWithNotifications) {
  auto device = add(kAddress, advert("ZELVO-1", -70));
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  ASSERT_TRUE(run(rt, p->subscribe(chr(kNotifying))));
  auto stream = run(rt, p->notifications());
  ASSERT_TRUE(stream);
  settle();
  // Taken after settle(), so that the effects of connecting and discovering are already counted in
  // the baseline.
  const auto still = adapter->change_count();
  ASSERT_TRUE(still);
  settle();
  EXPECT_EQ(adapter->change_count(), still) << "nothing moved";

  ASSERT_TRUE(run(rt, p->write(chr(kWritable), bytes("n"), WriteType::with_response)));
  // Waits until the echo has really come through; otherwise the count could be unchanged merely
  // because nothing had arrived.
  ASSERT_TRUE(run(rt, runtime::with_timeout((*stream)->next(), 5s)));
  settle();
  EXPECT_EQ(adapter->change_count(), still) << "a notification is no change of the peripherals";

  device->set_rssi(-50);
  settle();
  const auto moved = adapter->change_count();
  EXPECT_GT(*moved, *still);
  controls[kAddress]->drop_link();
  settle();
  EXPECT_GT(*adapter->change_count(), *moved);
}

TEST_F(BluezCentralTest, LinkLossEndsStreamsAndFailsLaterCalls) {
  add(kAddress);
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  auto stream = run(rt, p->notifications());
  ASSERT_TRUE(stream);
  controls[kAddress]->drop_link();
  // No settle() here: the wait itself covers the time the news of the lost link needs. A timeout
  // would be an error, whereas the end of a stream is a successful nullopt.
  auto ended = run(rt, runtime::with_timeout((*stream)->next(), 5s));
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_EQ(run(rt, p->is_connected()), false);
  EXPECT_EQ(run(rt, p->read(chr(kReadable))).error(), "peripheral is not connected");
  EXPECT_EQ(run(rt, p->notifications()).error(), "peripheral is not connected");
  EXPECT_TRUE(run(rt, p->connect())) << "and it can come back";
  EXPECT_TRUE(run(rt, p->discover_services()));
}

TEST_F(BluezCentralTest, ADeviceRemovedMidWriteFailsTheWriteAtOnce) {
  add(kAddress);
  start_double();
  start_central();
  auto p = connected();
  ASSERT_TRUE(p);
  // A 30 s response delay keeps the write pending, so an end within the 5 s checked below must
  // have another cause, and the error text names it.
  controls[kAddress]->set_faults(faults(&SimFaults::write_response_delay, std::chrono::seconds(30)));
  const auto start = Clock::now();
  auto pending = rt.spawn_future(p->write(chr(kWritable), bytes("x"), WriteType::with_response));
  // Gives the write time to get under way before the device is removed.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(double_->remove_device(kAddress));
  auto written = runtime::testing::wait(std::move(pending));
  EXPECT_EQ(written.error(), "the device C0:FF:EE:00:00:01 was removed by BlueZ");
  EXPECT_LT(ms_since(start), 5000);
  EXPECT_EQ(run(rt, p->is_connected()), false);
  auto props = run(rt, p->properties());
  ASSERT_TRUE(props);
  // A removed device is no failure for properties(); there is just nothing to return.
  EXPECT_FALSE(props->has_value());
  EXPECT_EQ(run(rt, p->connect()).error(), "the device C0:FF:EE:00:00:01 was removed by BlueZ");
}

TEST_F(BluezCentralTest, EveryCallIsBounded) {
  add(kAddress);
  start_double();
  auto limits = short_limits();
  limits.connect = 200ms;
  limits.services = 200ms;
  start_central(limits);
  auto p = found();
  ASSERT_TRUE(p);

  double_->set_silent("Connect");
  const auto start = Clock::now();
  EXPECT_EQ(run(rt, p->connect()).error(), "BlueZ did not answer Connect within 200 ms");
  EXPECT_LT(ms_since(start), 3000);

  // Connected, but its services never resolve.
  double_->set_silent("Connect", false);
  controls[kAddress]->set_faults(faults(&SimFaults::discovery_hangs, true));
  // Connecting does not wait for the services, so it succeeds with discovery hanging and leaves
  // the timeout to discover_services().
  ASSERT_TRUE(run(rt, p->connect()));
  EXPECT_EQ(run(rt, p->discover_services()).error(),
            "BlueZ did not resolve the services of C0:FF:EE:00:00:01 within 200 ms");
}

// A caller that gives up on a connect BlueZ has not answered yet must not
// leave it pending: BlueZ would bring the link up later, behind its back.
TEST_F(BluezCentralTest, ADisconnectCancelsAConnectStillPending) {
  add(kAddress);
  start_double();
  start_central();
  auto p = found();
  ASSERT_TRUE(p);

  // Nothing pending and no link: nothing to cancel, no call.
  ASSERT_TRUE(run(rt, p->disconnect()));
  EXPECT_EQ(double_->calls("Disconnect"), 0);

  double_->set_silent("Connect");
  // 50 ms is well inside the 2 s connect limit, so it is the caller that gives up and not the
  // backend. The outer result tells whether the time ran out; the inner one is connect()'s own.
  auto abandoned = run(rt, runtime::with_timeout(p->connect(), 50ms));
  // The limit ran out, BlueZ still working on it.
  ASSERT_FALSE(abandoned) << "the connect ended first: " << (*abandoned ? "connected" : abandoned->error());
  EXPECT_TRUE(run(rt, p->disconnect()));
  // One call in total: the first disconnect() above made none, so this one comes from cancelling
  // the pending connect.
  EXPECT_EQ(double_->calls("Disconnect"), 1);
}

TEST_F(BluezCentralTest, AFailedDiscoveryClosesTheLink) {
  add(kAddress);
  start_double();
  start_central();
  auto p = found();
  ASSERT_TRUE(p);
  controls[kAddress]->set_faults(faults(&SimFaults::discovery_error, "ATT error 0x0e"));
  // The link comes up before the services fail. The failed discovery then closes it, so
  // discover_services() ends with the message for a lost link and not with the fault's text.
  ASSERT_TRUE(run(rt, p->connect()));
  EXPECT_EQ(run(rt, p->discover_services()).error(), "peripheral is not connected");
}

}  // namespace
}  // namespace zelvo::platform::ble
