/*
 * Follows the list of managed devices between memory and its JSON file, both when a service starts
 * and when a device is adopted. Some tests plant a file and start a service over it; others adopt
 * through mark_device_adopted, then compare the file's text, parse it with load_persisted_state or
 * start a second service on it. A planted file must be in place before make_service, because the
 * state is inspected straight afterwards with no separate load call. A failed save does not fail
 * the adoption, so such tests look for the problem in last_event.
 */
#include "device_service/persistence.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "service_fixture.hpp"

namespace zelvo::device_service::test {
namespace {

using PersistenceTest = ServiceTest;

TEST_F(PersistenceTest, FilesAtStart) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> managed;
  };
  // A file is taken whole or not at all: in the duplicate name case the id "one" is well formed,
  // yet nothing is managed.
  const std::vector<Case> cases = {
      {"only ids", R"({"managedDeviceIds": ["one"]})", {"one"}},
      {"other keys ignored", R"({"managedDeviceIds": ["one"], "extra": 5})", {"one"}},
      {"only names: ids are required", R"({"managedDeviceNames": {}})", {}},
      {"duplicate key", R"({"managedDeviceIds": ["one"], "managedDeviceIds": ["two"]})", {}},
      {"duplicate name key", R"({"managedDeviceIds": ["one"], "managedDeviceNames": {"n": "one", "n": "two"}})", {}},
      {"wrong type", R"({"managedDeviceIds": "one"})", {}},
      {"not JSON", "{managedDeviceIds", {}},
  };
  for (const auto& c : cases) {
    dir.write("managed-ble-devices.json", c.text);
    auto service = make_service();
    auto managed = service.with_ble_state([](const BleServiceState& s) {
      std::vector<std::string> ids(s.managed_device_ids.begin(), s.managed_device_ids.end());
      // Sorting keeps the comparison independent of the order in which the id container iterates.
      std::ranges::sort(ids);
      return ids;
    });
    ASSERT_TRUE(managed) << c.what;
    EXPECT_EQ(*managed, c.managed) << c.what;
    // Each loaded id already has an entry among the discovered devices although no scan has run,
    // so the counts match: one for {"one"}, none for a rejected file.
    EXPECT_EQ(state_of(service).discovered_devices.size(), c.managed.size()) << c.what;
    // A bad file stays where it is until the next write.
    EXPECT_EQ(read_file(managed_file()), c.text) << c.what;
  }
}

TEST_F(PersistenceTest, LoaderTexts) {
  // The result has two levels: the outer one says loading did not fail, the inner one is empty
  // when there was nothing to load. No path and an absent file both count as that, not as errors.
  for (const auto& nothing : {load_persisted_state(std::nullopt), load_persisted_state(dir.path() / "absent.json")}) {
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
  }

  // A directory under the file's name exists but has no text to read, which separates the read
  // error from the absent file above.
  std::filesystem::create_directories(dir.path() / "a-directory.json");
  auto unreadable = load_persisted_state(dir.path() / "a-directory.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Unable to read BLE persistence file " +
                                             (dir.path() / "a-directory.json").string() + ": "))
      << unreadable.error();

  // This is valid JSON without the required ids, so the parse error covers a wrong shape as well
  // as bad syntax.
  auto bad = dir.write("bad.json", R"({"managedDeviceNames": {}})");
  auto parsed = load_persisted_state(bad);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("Unable to parse BLE persistence file " + bad.string() + ": "))
      << parsed.error();
}

TEST_F(PersistenceTest, WritesSortedIdsPrettyWithoutFinalLineFeed) {
  auto service = make_service();
  // "b" is adopted before "a", so the order in the file below can come from sorting but not from
  // insertion.
  ASSERT_TRUE(service.mark_device_adopted("b", "Bee"));
  ASSERT_TRUE(service.mark_device_adopted("a", std::nullopt));
  EXPECT_EQ(read_file(managed_file()),
            "{\n"
            "  \"managedDeviceIds\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"managedDeviceNames\": {\n"
            "    \"Bee\": \"b\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(state_of(service).last_event, "Device a adopted and registered as managed.");

  // What was written reads back, also after a restart.
  auto restarted = make_service();
  // The 2 counts ids, not names: "a" was adopted without a label and has no entry in
  // managedDeviceNames.
  EXPECT_EQ(state_of(restarted).last_event, "Loaded 2 cached managed device(s). Waiting for auto-connect.");
  EXPECT_EQ(session_in(state_of(restarted), "b")->name, "Bee");

  // Both keys are written even when empty. The loader refuses a file without managedDeviceIds, so
  // leaving it out would make an empty state unreadable.
  ASSERT_TRUE(serialize_persisted_state({}));
  EXPECT_EQ(*serialize_persisted_state({}), "{\n  \"managedDeviceIds\": [],\n  \"managedDeviceNames\": {}\n}");
}

TEST_F(PersistenceTest, AdoptingMarksTheSessionAndMovesALabel) {
  auto service = make_service();
  ASSERT_TRUE(service.with_ble_state(
      [](BleServiceState& s) { s.sessions.push_back(BleDeviceSession{.device_id = "new", .name = "Prop"}); }));
  ASSERT_TRUE(service.mark_device_adopted("old", "Prop"));
  // A label belongs to one id at a time. This second adoption moves "Prop" from "old" to "new",
  // while "old" stays managed without a name.
  ASSERT_TRUE(service.mark_device_adopted("new", "Prop"));
  EXPECT_EQ(session_in(state_of(service), "new")->status, BleDeviceStatus::managed);
  EXPECT_EQ(state_of(service).last_event, "Device Prop adopted and registered as managed.");
  auto persisted = load_persisted_state(managed_file());
  ASSERT_TRUE(persisted && *persisted);
  EXPECT_EQ((*persisted)->managed_device_ids, (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ((*persisted)->managed_device_names, (std::vector<std::pair<std::string, std::string>>{{"Prop", "new"}}));
}

TEST_F(PersistenceTest, ReadoptingWithoutLabelWritesNothing) {
  auto service = make_service();
  ASSERT_TRUE(service.mark_device_adopted("a", std::nullopt));
  // With the file gone, a write by the second adoption would show itself by bringing it back.
  std::filesystem::remove(managed_file());
  ASSERT_TRUE(service.mark_device_adopted("a", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(managed_file()));
  EXPECT_EQ(state_of(service).last_event, "Device a adopted and registered as managed.");
}

TEST_F(PersistenceTest, AFailedWriteStaysVisibleAfterTheAdoptionSentence) {
  // A regular file stands where the parent directory is needed, so creating the directory fails.
  dir.write("blocker", "a file where the directory should be");
  auto service = DeviceService::create(radio, dir.path() / "blocker" / "managed-ble-devices.json");
  ASSERT_TRUE(service.mark_device_adopted("a", "A"));
  const auto event = state_of(service).last_event;
  const std::string prefix =
      "Device A adopted and registered as managed. Persistence warning: "
      "Unable to create BLE persistence directory " +
      (dir.path() / "blocker").string() + ": ";
  EXPECT_TRUE(event.starts_with(prefix)) << event;
  // The change itself stays in memory.
  EXPECT_EQ(session_in(state_of(service), "a"), std::nullopt);
  // The id is managed although the line above finds no session for it: adopting does not create
  // one.
  EXPECT_TRUE(*service.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains("a"); }));
}

TEST_F(PersistenceTest, WithoutAPathAdoptingWorksInMemory) {
  auto service = DeviceService::create(radio, std::nullopt);
  ASSERT_TRUE(service.mark_device_adopted("a", "A"));
  EXPECT_EQ(state_of(service).last_event, "Device A adopted and registered as managed.");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PersistenceTest, WritesLeaveNoTemporaryFilesBehind) {
  auto service = make_service();
  // The first adoption creates the file and the next two replace it, so leftovers from either kind
  // of write would show up in the listing.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(service.mark_device_adopted(id, std::nullopt));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"managed-ble-devices.json"});
}

}  // namespace
}  // namespace zelvo::device_service::test
