/*
 * Drives the link control of simulated Bluetooth controllers from three sides: direct calls with
 * sets of ids, a links file listing ids, and drops described in the device JSON. The fixture adds
 * two controllers to a simulated central, scans once and keeps the peripherals found, so the tests
 * can connect by index while LinkControl acts on the same devices. A LinkFileWatcher then feeds a
 * LinkControl with the union of the ids in its file and the drops due at that moment. Most watcher
 * tests step it by hand with explicit times, and the last one lets it run on its own.
 */
#include "devsim/link_control.hpp"

#include "platform/runtime/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
using platform::runtime::testing::RuntimeTest;

class LinkControlTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto added = add_sim_devices(R"([{"kind": "legacy", "id": "a"}, {"kind": "secure", "id": "b", "serial": "ZV-1"}])",
                                 central);
    ASSERT_TRUE(added) << added.error();
    devices = *added;
    control = std::make_shared<LinkControl>(devices);
    adapter = run(central.adapters())->front();
    ASSERT_TRUE(run(adapter->start_scan({})));
    auto seen = run(adapter->peripherals());
    ASSERT_TRUE(seen);
    peripherals = *seen;
    // The tests index this list without a check of their own, so a scan that misses a controller
    // has to stop here.
    ASSERT_EQ(peripherals.size(), 2u);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }
  bool connected(std::size_t i) {
    auto state = run(peripherals[i]->is_connected());
    // A failed query counts as not connected, the same as a query that answers false.
    return state && *state;
  }

  ble::SimCentral central{{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}};
  std::vector<SimDevice> devices;
  std::shared_ptr<LinkControl> control;
  std::shared_ptr<ble::Adapter> adapter;
  std::vector<std::shared_ptr<ble::Peripheral>> peripherals;
};

// Out of range drops the link and refuses connects; back in range connects
// again, and a controller not named is never touched.
TEST_F(LinkControlTest, AControllerOutOfRangeLosesItsLinkUntilItIsBack) {
  for (auto& p : peripherals) ASSERT_TRUE(run(p->connect()));
  // "nobody" matches no device: the call accepts it, and out_of_range() below reports only "a".
  control->set_out_of_range({"a", "nobody"});
  EXPECT_FALSE(connected(0));
  EXPECT_TRUE(connected(1));
  auto refused = run(peripherals[0]->connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOutOfRangeError);
  EXPECT_EQ(control->out_of_range(), std::set<std::string>{"a"});

  control->set_out_of_range({"a"});  // again: no second drop of a link it has not got
  control->set_out_of_range({});
  ASSERT_TRUE(run(peripherals[0]->connect()));
  EXPECT_TRUE(connected(0));
  EXPECT_TRUE(connected(1));
}

// Faults a test set on its own stay when the controller comes back.
TEST_F(LinkControlTest, ComingBackKeepsTheOtherFaults) {
  // The range control works through the same faults object, so it has to add and remove its
  // connect_error without replacing the rest.
  ble::SimFaults busy;
  busy.write_error = "busy";
  devices[0].control->set_faults(busy);
  control->set_out_of_range({"a"});
  control->set_out_of_range({});
  EXPECT_EQ(devices[0].control->faults().write_error, "busy");
  EXPECT_FALSE(devices[0].control->faults().connect_error);
}

TEST_F(LinkControlTest, TheFileNamesTheControllersOutOfRange) {
  // Spaces, tabs, blank lines and the carriage return of a Windows line ending all fall away,
  // which leaves the bare ids.
  EXPECT_EQ(parse_link_file(" a \n\n\tb\r\n"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_link_file("").empty());

  const auto file = link_file_for(std::filesystem::path(::testing::TempDir()) / "devices.json");
  EXPECT_EQ(file.filename(), "devices.json.links");
  // The temporary folder outlives a run, so a file left from an earlier one would break the first
  // expectation.
  std::filesystem::remove(file);
  LinkFileWatcher watcher(file, control, {}, LinkFileWatcher::kByHand);
  EXPECT_TRUE(control->out_of_range().empty()) << "no file: every controller in range";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // read_now() looks.
  std::ofstream(file) << "b\n";
  watcher.read_now();
  EXPECT_EQ(control->out_of_range(), std::set<std::string>{"b"});
  std::filesystem::remove(file);
  watcher.read_now();
  EXPECT_TRUE(control->out_of_range().empty());
}

// A drop in the description comes on time and ends on time; the file can hold
// a controller out of range across it, and the drop cannot end the file's.
TEST_F(LinkControlTest, DescribedDropsComeOnTimeOnTopOfTheFile) {
  using std::chrono::milliseconds;
  auto described = add_sim_devices(R"([{"kind": "legacy", "id": "c", "faults": {"linkDrops": [
      {"afterMs": 1000, "forMs": 500}, {"afterMs": 3000, "forMs": 200}]}}, {"kind": "legacy", "id": "d"}])",
                                    central);
  ASSERT_TRUE(described) << described.error();
  ASSERT_EQ(described->front().link_drops.size(), 2u);
  const std::set<std::string> none, c{"c"};
  // A drop includes its start and excludes its end: 1000 + 500 gives 1000 to 1499, and at 1500 the
  // controller is back.
  const std::vector<std::pair<long, std::set<std::string>>> expected{
      {0, none}, {999, none}, {1000, c}, {1499, c}, {1500, none}, {3000, c}, {3199, c}, {3200, none}};
  for (const auto& [at, ids] : expected) EXPECT_EQ(dropped_at(*described, milliseconds(at)), ids) << at << " ms";

  const auto file = std::filesystem::path(::testing::TempDir()) / "described.json.links";
  std::filesystem::remove(file);
  auto links = std::make_shared<LinkControl>(*described);
  LinkFileWatcher watcher(file, links, *described, LinkFileWatcher::kByHand);
  // 1200 lies inside the first drop and there is no file yet, so "c" comes from the description
  // alone.
  watcher.apply(milliseconds(1200));
  EXPECT_EQ(links->out_of_range(), c);
  std::ofstream(file) << "c\nd\n";
  watcher.apply(milliseconds(1600));
  EXPECT_EQ(links->out_of_range(), (std::set<std::string>{"c", "d"})) << "the file holds c after its drop";
  std::ofstream(file) << "d\n";
  // 3100 is inside the second drop (3000 to 3199), so "c" comes from the drop and "d" from the
  // file.
  watcher.apply(milliseconds(3100));
  EXPECT_EQ(links->out_of_range(), (std::set<std::string>{"c", "d"}));
  std::filesystem::remove(file);
  watcher.apply(milliseconds(3300));
  EXPECT_TRUE(links->out_of_range().empty());
}

// Left to itself the watcher hears the file change and the described drops
// begin and end, with a fallback period far beyond the test, so nothing here
// is seen by a periodic look.
TEST_F(LinkControlTest, ChangesAndDropsAreAppliedWhenTheyHappen) {
  using std::chrono::milliseconds;
  auto described = add_sim_devices(
      R"([{"kind": "legacy", "id": "e", "faults": {"linkDrops": [{"afterMs": 150, "forMs": 150}]}},
          {"kind": "legacy", "id": "f"}])",
      central);
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(next_drop_change(*described, milliseconds(0)), milliseconds(150));
  // The search is strictly after the given time: asked at 150, the start of the drop, it answers
  // with the end, 150 + 150 = 300.
  EXPECT_EQ(next_drop_change(*described, milliseconds(150)), milliseconds(300));
  EXPECT_EQ(next_drop_change(*described, milliseconds(300)), std::nullopt);

  const auto folder = std::filesystem::path(::testing::TempDir()) / "link-watch";
  std::filesystem::create_directories(folder);
  const auto file = folder / "watched.json.links";
  std::filesystem::remove(file);
  auto links = std::make_shared<LinkControl>(*described);
  LinkFileWatcher watcher(file, links, *described, std::chrono::hours(1));
  // Polls every 5 ms for up to 5 seconds, since the watcher applies changes in its own time. The
  // short step matters for the 150 ms drop, which has to be seen before it ends.
  const auto reaches = [&](const std::set<std::string>& ids) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (links->out_of_range() != ids && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return links->out_of_range() == ids;
  };
  EXPECT_TRUE(reaches({"e"})) << "the drop begins";
  EXPECT_TRUE(reaches({})) << "the drop ends";
  std::ofstream(folder / "other.json.links") << "f\n";  // another file of the folder
  std::ofstream(file) << "f\n";
  EXPECT_TRUE(reaches({"f"})) << "the file is written";
  // The rename puts a different file under the watched name. The append that follows is only
  // noticed if the watcher goes by the name and not by the file it first saw.
  std::filesystem::rename(folder / "other.json.links", file);  // replaced whole, as editors save
  std::ofstream(file, std::ios::app) << "e\n";
  EXPECT_TRUE(reaches({"e", "f"}));
  std::filesystem::remove(file);
  EXPECT_TRUE(reaches({})) << "the file is removed";
}

}  // namespace
}  // namespace zelvo::devsim
