/*
 * Feeds JSON descriptions to add_sim_devices and checks what comes out on a simulated radio.
 * Accepted descriptions are looked at from two ends: as a central finds them by scanning,
 * connecting and reading, and as model objects cast back to their controller class. Rejected ones
 * are matched against a fragment of the error text, and a scan of the same central then shows that
 * nothing was added. GoogleTest builds a new fixture, and with it a new central, per test, so ids
 * cannot clash between tests.
 */
#include "devsim/sim_devices.hpp"

#include "devsim/legacy_controller.hpp"
#include "devsim/secure_controller.hpp"
#include "platform/runtime/runtime_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvo::devsim {
namespace {

namespace ble = platform::ble;
using platform::runtime::testing::RuntimeTest;
using ::testing::HasSubstr;

class SimDevicesTest : public RuntimeTest {
 protected:
  // Drives a coroutine to its end on the fixture's rt and returns its result, so the test bodies
  // read as plain blocking code.
  template <class T>
  T run(asio::awaitable<T> task) {
    return platform::runtime::testing::run(rt, std::move(task));
  }
  // An adapter has to be present because the tests call front() on the adapter list without
  // checking its size, which is undefined on an empty list.
  ble::SimCentral central{{.has_adapter = true, .timing = ble::SimLinkTiming::instant()}};
};

TEST_F(SimDevicesTest, DescribedControllersAppearToAScan) {
  auto added = add_sim_devices(R"([
      {"kind": "legacy", "id": "sim-1", "name": "ZELVO-4F2A", "rssi": -40},
      {"kind": "legacy", "id": "sim-2", "advertiseService": false},
      {"kind": "secure", "id": "sim-3", "serial": "ZV-9", "authModel": 2}])",
                               central);
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[1].id, "sim-2");

  auto adapter = run(central.adapters())->front();
  ASSERT_TRUE(run(adapter->start_scan({})));
  auto list = run(adapter->peripherals());
  // The size is asserted before the list is indexed; the positions below match the order of the
  // description.
  ASSERT_TRUE(list && list->size() == 3);
  auto first = run((*list)[0]->properties());
  // Two layers are checked: the outer one says whether the call succeeded, the inner one whether
  // there were properties to return.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "ZELVO-4F2A");
  EXPECT_EQ((*first)->rssi, -40);
  EXPECT_EQ((*first)->service_uuids, std::vector<ble::Uuid>{ble::Uuid(legacy_gatt::service)});
  auto second = run((*list)[1]->properties());
  // sim-2 gives no name, so it is compared with the option's default value and this line keeps
  // holding if that default is reworded.
  EXPECT_EQ((*second)->name, LegacyControllerOptions{}.name);
  EXPECT_TRUE((*second)->service_uuids.empty());

  auto secure = (*list)[2];
  EXPECT_EQ((*run(secure->properties()))->service_uuids,
            std::vector<ble::Uuid>{ble::Uuid(secure_gatt::service)});
  // Connecting, discovering and reading go in GATT order: the characteristic can be addressed once
  // its service has been discovered.
  ASSERT_TRUE(run(secure->connect()));
  ASSERT_TRUE(run(secure->discover_services()));
  auto info = run(secure->read({ble::Uuid(secure_gatt::device_info), ble::Uuid(secure_gatt::service), 0}));
  ASSERT_TRUE(info) << info.error();
  // The description's "authModel" comes back in the CBOR record under the key auth_model.
  auto record = nlohmann::json::from_cbor(*info);
  EXPECT_EQ(record["serial"], "ZV-9");
  EXPECT_EQ(record["auth_model"], 2);
}

TEST_F(SimDevicesTest, FilesShowsAndKeysReachTheControllers) {
  const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // "show" is written as an object in one entry and as a string holding JSON in the other; both
  // must end up as the same kind of compact text. The raw string is closed and reopened around
  // key_hex to splice the key in.
  auto added = add_sim_devices(R"([
      {"kind": "legacy", "id": "l", "show": {"title": "Night"}, "files": {"/notes.txt": "hello"}},
      {"kind": "secure", "id": "s", "show": "{\"title\":\"Day\"}", "files": {"/cues.json": [1, 2]},
       "enrollmentSlots": 2, "enrollmentKeys": [")" + key_hex + R"("], "openDataPlane": true}])",
                               central);
  ASSERT_TRUE(added) << added.error();
  // The cast yields null if an entry produced the wrong kind of controller, which the assertion
  // below catches before the pointers are used.
  auto legacy = std::dynamic_pointer_cast<LegacyController>((*added)[0].model);
  auto secure = std::dynamic_pointer_cast<SecureController>((*added)[1].model);
  ASSERT_TRUE(legacy && secure);
  EXPECT_EQ(legacy->show(), R"({"title":"Night"})");
  EXPECT_EQ(legacy->files().at("/notes.txt"), "hello");
  const auto state = secure->state();
  EXPECT_EQ(state.files.at("/show.json"), R"({"title":"Day"})");
  EXPECT_EQ(state.files.at("/cues.json"), "[1,2]") << "JSON content is kept written compact";
  EXPECT_EQ(state.show_path, "/show.json");
  // Counts the keys given, not the slots: one key in two slots makes 1.
  EXPECT_EQ(state.enrollments, 1u);
}

TEST_F(SimDevicesTest, AnInvalidDescriptionAddsNothing) {
  struct Case {
    std::string json;
    const char* error;
  };
  // The numeric rows sit just past a limit, such as 256 for authModel and 201 for a chunkSize that
  // ends at 200. The row with zero slots uses a well-formed key of 64 digits, so the slot count is
  // what fails: one key against none.
  const Case cases[] = {
      {"[", "not valid JSON"},
      {R"({"kind": "legacy"})", "expected a JSON array"},
      {R"([{"id": "a"}])", "device 0: \"kind\" is missing"},
      {R"([{"kind": "legacy"}])", "device 0: \"id\" is missing"},
      {R"([{"kind": "toaster", "id": "a"}])", "unknown kind \"toaster\""},
      {R"([{"kind": "legacy", "id": "a"}, {"kind": "legacy", "id": "a"}])", "device 1: id \"a\" is used twice"},
      {R"([{"kind": "legacy", "id": "a", "rssi": 5}])", "\"rssi\""},
      {R"([{"kind": "legacy", "id": "a", "chunkSize": 0}])", "\"chunkSize\""},
      {R"([{"kind": "legacy", "id": "a", "name": 3}])", "\"name\" must be a non-empty text"},
      {R"([{"kind": "secure", "id": "a", "authModel": 256}])", "\"authModel\""},
      {R"([{"kind": "secure", "id": "a", "chunkSize": 201}])", "between 1 and 200"},
      {R"([{"kind": "legacy", "id": "a", "files": ["x"]}])", "\"files\" must be an object"},
      {R"([{"kind": "legacy", "id": "a", "files": {"x.json": "{}"}}])", "must begin with \"/\""},
      {R"([{"kind": "secure", "id": "a", "enrollmentKeys": ["00"]}])", "64 hexadecimal digits"},
      {R"([{"kind": "secure", "id": "a", "enrollmentSlots": 0, "enrollmentKeys": [")" + std::string(64, '0') +
           R"("]}])",
       "more \"enrollmentKeys\" than \"enrollmentSlots\""},
      {R"([{"kind": "secure", "id": "a", "openDataPlane": 1}])", "\"openDataPlane\" must be true or false"},
      {R"([{"kind": "secure", "id": "a", "faults": []}])", "\"faults\" must be an object"},
      {R"([{"kind": "secure", "id": "a", "faults": {"linkDrop": []}}])", "unknown fault \"linkDrop\""},
      {R"([{"kind": "secure", "id": "a", "faults": {"linkDrops": [{"afterMs": 5}]}}])", "\"linkDrops\" must be"},
      {R"([{"kind": "legacy", "id": "a", "faults": {"linkDrops": [{"afterMs": -1, "forMs": 5}]}}])", "\"linkDrops\" must be"},
      {R"([{"kind": "legacy", "id": "a", "faults": {"linkDrops": [{"afterMs": 0, "forMs": 0}]}}])", "forMs above 0"},
  };
  // The cases share one central, so whatever a rejected description left behind would still be
  // there for the scan after the loop.
  for (const auto& c : cases) {
    auto added = add_sim_devices(c.json, central);
    ASSERT_FALSE(added) << c.json;
    EXPECT_THAT(added.error(), HasSubstr(c.error)) << c.json;
  }
  auto adapter = run(central.adapters())->front();
  ASSERT_TRUE(run(adapter->start_scan({})));
  // The duplicate id case is the telling one: its device 0 is valid by itself and would show up
  // here if entries were added while still being checked.
  EXPECT_TRUE(run(adapter->peripherals())->empty()) << "a later invalid entry leaves the earlier ones out too";

  auto missing = add_sim_devices_from_file("/nonexistent/sim-devices.json", central);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("cannot read"));
}

}  // namespace
}  // namespace zelvo::devsim
