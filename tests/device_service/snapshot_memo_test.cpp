// The snapshot poll on a radio that reports its changes: peripherals are read
// again only when the radio moved, while the rebuild's state side (managed
// status, id migrations, the auto-connect queue) still follows every change of
// the state; the snapshot's text is made once per state revision.

#include <gtest/gtest.h>

#include "device_service/persistence.hpp"
#include "device_service/snapshot_memo.hpp"
#include "models/ble_scan_snapshot.hpp"
#include "platform/json/json.hpp"
#include "service_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

class SnapshotMemoTest : public ServiceTest {
 protected:
  std::shared_ptr<RevisionedDevice> add_revisioned(std::string id, ble::PeripheralProperties advertisement) {
    auto device = std::make_shared<RevisionedDevice>(std::move(advertisement));
    sim->add_peripheral(std::move(id), device);
    return device;
  }
  // Straight on the simulated radio: the fixture's fault wrapper keeps no count.
  DeviceService make_direct_service() { return DeviceService::create(sim, managed_file()); }

  static std::uint64_t revision_of(const DeviceService& service) {
    auto revision = service.with_ble_state([](const BleServiceState& s) { return s.revision; });
    return revision ? *revision : 0;
  }
  BleScanSnapshot poll(const DeviceService& service) {
    auto snap = run(rt, service.ble_scan_snapshot());
    EXPECT_TRUE(snap) << (snap ? "" : snap.error());
    return snap ? *snap : BleScanSnapshot{};
  }
};

TEST_F(SnapshotMemoTest, PeripheralsAreReadAgainOnlyWhenTheRadioMoved) {
  auto device = add_revisioned("A", named("ZELVO-A", -60));
  radio_sees_everything();
  auto service = make_direct_service();
  EXPECT_EQ(session_in(poll(service), "A")->last_seen_rssi, -60);
  const int after_first = device->reads();
  for (int i = 0; i < 3; ++i) poll(service);
  EXPECT_EQ(device->reads(), after_first);

  // A new RSSI is a change the radio reports: the next poll shows it.
  device->set_advertisement(named("ZELVO-A", -71));
  EXPECT_EQ(session_in(poll(service), "A")->last_seen_rssi, -71);
  EXPECT_GT(device->reads(), after_first);

  // So is a link coming up.
  connect_and_discover("A");
  EXPECT_EQ(session_in(poll(service), "A")->connection_state, BleConnectionState::connected);
}

TEST_F(SnapshotMemoTest, ARadioThatCannotTellIsReadEveryTime) {
  add("B", named("ZELVO-B"));
  auto counted = add_revisioned("C", named("ZELVO-C"));
  radio_sees_everything();
  auto service = make_direct_service();
  poll(service);
  const int after_first = counted->reads();
  poll(service);
  poll(service);
  EXPECT_EQ(counted->reads(), after_first + 2);  // one peripheral without a count spoils it for all
}

TEST_F(SnapshotMemoTest, AStateChangeStillRebuildsFromTheKeptCollection) {
  auto device = add_revisioned("B", named("ZELVO-N"));
  radio_sees_everything();
  auto service = make_direct_service();
  poll(service);
  poll(service);
  const int reads = device->reads();

  // A managed device known by this name under an id the radio no longer
  // reports: the next poll migrates it to B without reading the radio again.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) {
    s.managed_device_ids.insert("A");
    s.managed_device_names["ZELVO-N"] = "A";
    s.connecting_device_ids.insert("B");  // keeps auto-connect out of the way
  }));
  auto snap = poll(service);
  EXPECT_EQ(snap.device_id_migrations, (std::map<std::string, std::string>{{"A", "B"}}));
  EXPECT_EQ(session_in(snap, "B")->status, BleDeviceStatus::managed);
  EXPECT_EQ(device->reads(), reads);
  auto persisted = load_persisted_state(managed_file());
  ASSERT_TRUE(persisted && *persisted);
  EXPECT_EQ((*persisted)->managed_device_ids, std::vector<std::string>{"B"});
}

TEST_F(SnapshotMemoTest, AdoptingADeviceQueuesItsReconnectionWithoutARadioChange) {
  auto device = add_revisioned("A", named("ZELVO-A"));
  radio_sees_everything();
  auto service = make_direct_service();
  poll(service);
  poll(service);
  ASSERT_TRUE(service.mark_device_adopted("A", "Porch"));
  poll(service);
  EXPECT_TRUE(eventually([&] { return device->connects() > 0; }));
}

TEST_F(SnapshotMemoTest, TheTextIsMadeOncePerStateRevision) {
  add_revisioned("A", named("ZELVO-A"));
  radio_sees_everything();
  auto service = make_direct_service();
  auto first = run(rt, service.ble_scan_snapshot_text());
  ASSERT_TRUE(first) << first.error();
  auto second = run(rt, service.ble_scan_snapshot_text());
  ASSERT_TRUE(second) << second.error();
  auto third = run(rt, service.ble_scan_snapshot_text());
  ASSERT_TRUE(third) << third.error();
  // The first poll rebuilt; the second confirmed nothing moves; from then on
  // the same text is handed out.
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ(**third, platform::json::dump_for_page(models::to_json(state_of(service))));

  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) { s.pin_required_device_ids.insert("A"); }));
  auto changed = run(rt, service.ble_scan_snapshot_text());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(**changed, **third);
  EXPECT_EQ(**changed, platform::json::dump_for_page(models::to_json(state_of(service))));
}

TEST_F(SnapshotMemoTest, APollerHoldingTheCurrentRevisionIsToldOnlyThat) {
  add_revisioned("A", named("ZELVO-A"));
  radio_sees_everything();
  auto service = make_direct_service();
  auto poll_since = [&](std::uint64_t held) {
    auto text = run(rt, service.ble_scan_snapshot_text(held));
    EXPECT_TRUE(text) << (text ? "" : text.error());
    return text ? platform::json::Record::parse(**text) : platform::json::Record();
  };
  auto revision_of = [](const platform::json::Record& answer) { return answer.at("revision").get<std::uint64_t>(); };

  // Holding nothing: the snapshot, with the revision it belongs to first.
  auto first = poll_since(0);
  ASSERT_NE(revision_of(first), 0u);
  auto settled = poll_since(revision_of(first));  // the first rebuild may still have moved the state
  const auto held = settled.contains("unchanged") ? revision_of(first) : revision_of(settled);
  auto plain = platform::json::Record::parse(platform::json::dump_for_page(models::to_json(state_of(service))));
  auto full = poll_since(0);
  EXPECT_EQ(full.begin().key(), "revision");
  EXPECT_EQ(revision_of(full), held);
  full.erase("revision");
  EXPECT_EQ(full, plain);

  // While the state stays: a short answer, again and again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(poll_since(held), (platform::json::Record{{"revision", held}, {"unchanged", true}}));
  }

  // Any change, even one the radio never saw, reaches the holder of the old revision.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) { s.pin_required_device_ids.insert("A"); }));
  auto changed = poll_since(held);
  ASSERT_FALSE(changed.contains("unchanged"));
  EXPECT_GT(revision_of(changed), held);
  EXPECT_EQ(changed.at("pinRequiredDeviceIds"), platform::json::Record::array({"A"}));
  // A holder of some other revision gets the whole snapshot too; callers that
  // name none get it without the member, as before.
  EXPECT_FALSE(poll_since(held + 100).contains("unchanged"));
  auto unnamed = run(rt, service.ble_scan_snapshot_text());
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(platform::json::Record::parse(**unnamed).contains("revision"));
}

TEST_F(SnapshotMemoTest, AnUnchangedAnswerOnTheSpotOnlyWhileNothingCouldHaveMoved) {
  auto device = add_revisioned("A", named("ZELVO-A", -60));
  radio_sees_everything();
  auto service = make_direct_service();
  // Before any poll has settled the state there is nothing to stand on.
  EXPECT_FALSE(service.unchanged_snapshot_now(1));
  poll(service);
  poll(service);
  const auto held = revision_of(service);
  auto now = service.unchanged_snapshot_now(held);
  ASSERT_TRUE(now);
  EXPECT_EQ(**now, unchanged_since(held));
  EXPECT_FALSE(service.unchanged_snapshot_now(held + 1)) << "a revision the state is not at";
  const int reads = device->reads();
  EXPECT_TRUE(service.unchanged_snapshot_now(held));
  EXPECT_EQ(device->reads(), reads) << "the radio is not read for it";

  // The radio moved: only a poll can tell what changed.
  device->set_advertisement(named("ZELVO-A", -71));
  EXPECT_FALSE(service.unchanged_snapshot_now(held));
  poll(service);
  poll(service);
  const auto moved = revision_of(service);
  EXPECT_GT(moved, held);
  EXPECT_TRUE(service.unchanged_snapshot_now(moved));

  // So did the state, without the radio.
  ASSERT_TRUE(service.with_ble_state([](BleServiceState& s) { s.pin_required_device_ids.insert("A"); }));
  EXPECT_FALSE(service.unchanged_snapshot_now(moved));
}

TEST_F(SnapshotMemoTest, ARadioWithoutChangeCountIsNeverAnsweredOnTheSpot) {
  add("B", named("ZELVO-B"));
  radio_sees_everything();
  auto service = make_direct_service();
  poll(service);
  poll(service);
  EXPECT_FALSE(service.unchanged_snapshot_now(revision_of(service)));
}

TEST(SnapshotRevisionText, TheRevisionLeadsTheObject) {
  EXPECT_EQ(with_revision_member(R"({"a":1,"b":[]})", 7), R"({"revision":7,"a":1,"b":[]})");
  EXPECT_EQ(with_revision_member("{}", 7), R"({"revision":7})");
  EXPECT_EQ(unchanged_since(12), R"({"revision":12,"unchanged":true})");
}

}  // namespace
}  // namespace zelvo::device_service::test
