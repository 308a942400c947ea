// The whole command vocabulary, row by row: every name dispatches with its run
// kind, every key is read under its exact name and type, required keys are
// required, optional ones may be null, and the injected service must be managed.
// The rows are written out here rather than read back from the dispatcher, so a
// mistyped key or a wrong type in the table shows up as a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "lib/command_args.hpp"
#include "lib/dispatch_test_support.hpp"

namespace zelvo::lib::test {
namespace {

// One "key:type" word of a row after parsing. The type tag is what valid_value and the table of
// wrong values look up, so a new tag needs an entry in both.
struct ArgSpec {
  std::string key;
  std::string type;
  bool optional = false;
};

// A plain aggregate, so the table below can be brace-initialised from literals. The argument text
// is parsed afresh on each call to arguments(), and the order of its words is part of the
// contract: it is the order in which the command reads its keys.
struct Row {
  const char* name;
  RunKind run;
  const char* injected;  // "service", "ble", "app", space-separated
  const char* args;      // "key:type" in order, "?" marks an optional key

  // Splits on whitespace and keeps the order. "deviceId:text? accessToken:text" gives {deviceId,
  // text, optional} and then {accessToken, text, required}; an empty string gives an empty list.
  std::vector<ArgSpec> arguments() const {
    std::vector<ArgSpec> list;
    std::istringstream in(args);
    for (std::string word; in >> word;) {
      ArgSpec spec;
      // The mark comes off before the word is split, otherwise the tag would be "text?" and match
      // no known type.
      spec.optional = word.ends_with('?');
      if (spec.optional) word.pop_back();
      // A word without a colon yields npos, and npos + 1 wraps to 0, so key and type both become
      // the whole word. Such a typo in a row then surfaces as an unknown type in valid_value.
      auto colon = word.find(':');
      spec.key = word.substr(0, colon);
      spec.type = word.substr(colon + 1);
      list.push_back(spec);
    }
    return list;
  }
  // Compares whole words, so "ble app" injects "ble" and "app" but nothing that merely contains
  // them. An empty string injects nothing.
  bool injects(std::string_view what) const {
    std::istringstream in(injected);
    for (std::string word; in >> word;) {
      if (word == what) return true;
    }
    return false;
  }
  // The name the service is injected under, empty when the command takes none.
  std::string service_key() const {
    // The result is the field name expected in the "state not managed" error. "app" is left out on
    // purpose of the lookup: a row that injects only the application handle returns an empty key
    // and is expected to pass with nothing managed.
    if (injects("service")) return "service";
    if (injects("ble")) return "ble";
    return "";
  }
};

// A new command needs a row here and new totals in ListsExactlyTheVocabularyWithRunKinds. The rows
// may stand in any order, since that test sorts them, but the keys inside a row may not: the bytes
// payload test expects the first one to be reported.
const Row kRows[] = {
    {"adopt_v3", RunKind::async, "service", "peripheralId:text peerLabel:text"},
    {"adoption_get_claim_info", RunKind::async, "", "claimCode:text"},
    {"adoption_get_iot_credentials_public", RunKind::async, "", "deviceId:text accessToken:text"},
    {"adoption_post_event", RunKind::async, "", "event:text deviceId:text? accessToken:text"},
    {"adoption_redeem_claim", RunKind::async, "", "claimCode:text label:text accessToken:text"},
    {"adoption_register_device", RunKind::async, "",
     "serialNumber:text provisioningId:text model:text label:text accessToken:text"},
    {"adoption_reset_device", RunKind::async, "ble app", "peripheralId:text"},
    {"adoption_scan", RunKind::async, "service", "timeoutSecs:u64?"},
    {"ble_iot_clear_credentials", RunKind::async, "service", "deviceId:text"},
    {"ble_iot_start_provisioning", RunKind::async, "service", "deviceId:text"},
    {"ble_ota_begin_url", RunKind::async, "service", "deviceId:text url:text variant:text sha256:text size:u64"},
    {"ble_provision_lan_key", RunKind::async, "service", "deviceId:text keyB64:text?"},
    {"ble_set_hardware_token", RunKind::async, "service", "deviceId:text token:text"},
    {"cloud_delete_device", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_device_command_list", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_device_command_send", RunKind::async, "", "deviceId:text command:text args:json accessToken:text"},
    {"cloud_device_command_status", RunKind::async, "", "deviceId:text commandId:text accessToken:text"},
    {"cloud_devices_claim_code", RunKind::async, "", "accessToken:text"},
    {"cloud_download_file_to_disk", RunKind::async, "", "downloadUrl:text defaultName:text"},
    {"cloud_download_firmware_to_disk", RunKind::async, "", "downloadUrl:text defaultName:text sha256:text? size:u64?"},
    {"cloud_get_alert", RunKind::async, "", "deviceId:text alertId:text accessToken:text"},
    {"cloud_get_alert_config", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_get_device", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_get_device_lan_key", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_get_device_shadow", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_get_diagnostic", RunKind::async, "", "deviceId:text diagnosticId:text accessToken:text"},
    {"cloud_get_download_url", RunKind::async, "", "key:text accessToken:text"},
    {"cloud_get_firmware_latest", RunKind::async, "", "variant:text"},
    {"cloud_get_library_download_url", RunKind::async, "", "itemId:text accessToken:text"},
    {"cloud_get_upload_url", RunKind::async, "", "path:text contentType:text accessToken:text"},
    {"cloud_hardware_create_token", RunKind::async, "", "label:text accessToken:text"},
    {"cloud_hardware_list_tokens", RunKind::async, "", "accessToken:text"},
    {"cloud_hardware_revoke_token", RunKind::async, "", "tokenId:text accessToken:text"},
    {"cloud_iot_deprovision", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_iot_live_control_grant", RunKind::async, "", "identityId:text accessToken:text"},
    {"cloud_iot_status", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_list_alerts", RunKind::async, "", "deviceId:text accessToken:text limit:u32?"},
    {"cloud_list_devices", RunKind::async, "", "accessToken:text"},
    {"cloud_list_diagnostics", RunKind::async, "", "deviceId:text limit:u32? accessToken:text"},
    {"cloud_list_files", RunKind::async, "", "prefix:text accessToken:text"},
    {"cloud_list_library", RunKind::async, "", "accessToken:text itemType:text?"},
    {"cloud_pick_and_upload_mp3", RunKind::async, "", "accessToken:text"},
    {"cloud_provision_iot_credentials", RunKind::async, "", "deviceId:text accessToken:text"},
    {"cloud_register_device", RunKind::async, "", "label:text controllerJson:text systemJson:text accessToken:text"},
    {"cloud_submit_diagnostic", RunKind::async, "", "deviceId:text payloadJson:text accessToken:text"},
    {"cloud_update_alert_config", RunKind::async, "",
     "deviceId:text accessToken:text alertEnabled:bool? alertEmail:text? thresholds:json?"},
    {"cloud_update_device_shadow", RunKind::async, "", "deviceId:text accessToken:text desired:json"},
    {"cloud_upload_file_from_path", RunKind::async, "", "filePath:text s3Key:text accessToken:text"},
    {"connect_ble_device", RunKind::async, "service", "deviceId:text"},
    {"debug_log", RunKind::sync, "", "message:text"},
    {"elevenlabs_generate_sound", RunKind::async, "app", "prompt:text durationSeconds:f32?"},
    {"fetch_mp3_list", RunKind::async, "", ""},
    {"get_app_capabilities", RunKind::async, "service", ""},
    {"get_ble_protocol_info", RunKind::sync, "service", ""},
    {"get_ble_scan_snapshot", RunKind::async, "service", "sinceRevision:u64?"},
    {"initialize_ble", RunKind::async, "service", ""},
    {"lan_discover", RunKind::async, "", "timeoutMs:u64? expectSerial:text?"},
    {"lan_live_output", RunKind::async, "", "ip:text udpPort:u16? keyB64:text output:text state:bool"},
    {"lan_provision", RunKind::async, "", "ip:text port:u16? fields:json"},
    {"lan_send_command", RunKind::async, "", "ip:text tcpPort:u16? keyB64:text id:text? command:text args:json?"},
    {"lan_status_listen", RunKind::async, "app", "peers:peers"},
    {"lan_write_file_staged", RunKind::async, "", "ip:text tcpPort:u16? keyB64:text file:text content:text"},
    {"list_known_devices", RunKind::async, "service", ""},
    {"load_ble_file_cache", RunKind::async, "app", "deviceId:text"},
    {"media_upload_start", RunKind::async, "", "path:text deviceIp:text"},
    {"media_upload_status", RunKind::sync, "", ""},
    {"media_upload_stop", RunKind::sync, "", ""},
    {"open_show_file_from_disk", RunKind::async, "", ""},
    {"pick_media_file", RunKind::async, "", ""},
    {"probe_device_auth", RunKind::async, "service", "peripheralId:text"},
    {"read_ble_system", RunKind::async, "service", "deviceId:text"},
    {"read_device_rssi", RunKind::async, "ble", "peripheralId:text"},
    {"save_ble_cache_entry", RunKind::async, "app", "deviceId:text key:text md5:text content:text"},
    {"save_file_to_disk", RunKind::async, "", "defaultName:text contents:text"},
    {"save_show_container_to_disk", RunKind::async, "", "defaultName:text contents:text"},
    {"send_ble_command", RunKind::async, "service", "deviceId:text commandText:text"},
    {"send_ble_command_quick", RunKind::async, "service", "deviceId:text commandText:text"},
    {"start_ble_scan", RunKind::async, "service", ""},
    {"stop_ble_scan", RunKind::async, "service", ""},
    {"unlock_v3", RunKind::async, "service", "peripheralId:text"},
    {"unmanage_ble_device", RunKind::async, "service", "deviceId:text"},
    {"usb_bundled_firmware", RunKind::sync, "app", ""},
    {"usb_flash_firmware", RunKind::async, "app", "port:text variant:text"},
    {"usb_list_ports", RunKind::sync, "", ""},
    {"usb_read_fw_info", RunKind::async, "", "port:text"},
    {"usb_read_serial", RunKind::async, "", "port:text"},
    {"wait_for_cloud_auth_callback", RunKind::async, "", "port:u16 timeoutMs:u64 expectedState:text"},
};

// Gives a value that the reader of each type tag accepts, so that a test can spoil one key and
// know the others are not the cause of a refusal.
Json valid_value(const std::string& type) {
  if (type == "text") return "x";
  if (type == "u16") return 5885;
  if (type == "u32") return 20;
  if (type == "u64") return 3000;
  if (type == "f32") return 2.5;
  if (type == "bool") return true;
  if (type == "json") return Json{{"a", Json::array({1, "b"})}};
  // The peer carries all three fields because the elements are checked too: one without "ip" is
  // refused with "element 0: missing field `ip`".
  if (type == "peers") return Json::array({Json{{"deviceId", "d"}, {"ip", "10.0.0.2"}, {"keyB64", "k"}}});
  // Records a failure without stopping the test; the null returned next only lets the caller go
  // on.
  ADD_FAILURE() << "no value for type " << type;
  return nullptr;
}

// Fills in optional keys as well as required ones. Starting from an object matters for rows
// without arguments, which then send {} and not null.
Json full_args(const Row& row) {
  Json args = Json::object();
  for (const auto& spec : row.arguments()) args[spec.key] = valid_value(spec.type);
  return args;
}

// Stands for "the arguments were taken and the body would run": the table's
// checks stop there, so bodies that reach devices or services are not run here.
Result<Json> body_answer(const Row&) { return Json("<body reached>"); }

// Takes a call's arguments as the dispatcher would, without running the body.
Result<Json> quiet_answer(testing::HeadlessShell& shell, const Row& row, std::optional<Json> args) {
  // An empty optional in args stands for a call made with a bytes payload, which is different from
  // an empty object. Only the error of the check is passed on; success is replaced by the fixed
  // marker of body_answer, so tests can compare whole answers.
  auto checked = check_arguments(shell, platform::shell::CommandCall{row.name, std::move(args)});
  if (!checked) return fail(checked.error());
  return body_answer(row);
}

// Arguments that fail at the first argument that is not free JSON, so a real
// dispatch is answered without running a body that reaches a device or service.
std::optional<Json> args_failing_early(const Row& row) {
  auto args = full_args(row);
  for (const auto& spec : row.arguments()) {
    // Free JSON keys are passed over because an array is a valid value for them. For "ip:text
    // port:u16? fields:json" the first key, ip, becomes [] and the call is refused as not being a
    // string.
    if (spec.type != "json") {
      args[spec.key] = Json::array();
      return args;
    }
  }
  // Reached when there was no key to spoil, as for rows with an empty argument string. Their call
  // goes out complete, so a real dispatch does run the body.
  return args;
}

// Each test gets its own fixture object and with it a fresh shell. The service is managed before
// the body starts, which leaves the arguments as the only reason for a refusal.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override { manage_service(shell); }
  testing::HeadlessShell shell;
};

TEST_F(CommandTable, ListsExactlyTheVocabularyWithRunKinds) {
  std::vector<std::pair<std::string, RunKind>> expected;
  for (const auto& row : kRows) expected.emplace_back(row.name, row.run);
  // Only the expected list is sorted. The dispatcher's own list is compared as it comes, so
  // command_list() has to be in ascending byte order by name: "cloud_device_command_list" stands
  // before "cloud_devices_claim_code" because '_' (95) is less than 's' (115).
  std::ranges::sort(expected);
  std::vector<std::pair<std::string, RunKind>> actual;
  for (const auto& info : command_list()) actual.emplace_back(std::string(info.name), info.run);
  EXPECT_EQ(actual, expected);
  // The fixed totals do not depend on the rows, so a command removed from both the table and the
  // dispatcher still fails here.
  EXPECT_EQ(actual.size(), 87u);
  EXPECT_EQ(std::ranges::count(actual, RunKind::sync, &std::pair<std::string, RunKind>::second), 6);
}

TEST_F(CommandTable, SyncCommandsAnswerOnTheCallingThreadAsyncOnesFromARuntimeTask) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStdout();
    // Even a call refused for its arguments has to keep to its run kind: the error of an
    // asynchronous command is expected from a worker thread, not from the caller's.
    auto call = dispatch_call(shell, row.name, args_failing_early(row));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(call.handled);
    // Waiting with a limit comes before get(), which would block forever on a call that is never
    // answered. The fatal assertion ends the test at the first such row.
    ASSERT_EQ(call.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = call.outcome.get();
    if (row.run == RunKind::sync) {
      EXPECT_TRUE(call.answered_before_return);
      EXPECT_EQ(outcome.thread, std::this_thread::get_id());
      EXPECT_FALSE(outcome.on_worker);
    } else {
      // Nothing is asked about answered_before_return here, because a fast task may answer before
      // dispatch has returned. The answering thread is the reliable sign.
      EXPECT_TRUE(outcome.on_worker);
    }
  }
}

TEST_F(CommandTable, EveryRequiredKeyIsRequiredUnderItsExactName) {
  for (const auto& row : kRows) {
    for (const auto& spec : row.arguments()) {
      if (spec.optional) continue;
      SCOPED_TRACE(std::string(row.name) + " without " + spec.key);
      auto args = full_args(row);
      // The other keys stay valid and the service is managed, so the missing key is the only
      // possible fault and the error must name exactly it.
      args.erase(spec.key);
      // The expected text comes from the shared message helpers, so this proves which key and
      // command are named. The literal wording is pinned in dispatcher_test.cpp.
      EXPECT_EQ(quiet_answer(shell, row, args),
                fail(invalid_args(spec.key, row.name, missing_key_reason(row.name, spec.key))));
    }
  }
}

TEST_F(CommandTable, OptionalKeysMayBeAbsentOrNull) {
  for (const auto& row : kRows) {
    for (const auto& spec : row.arguments()) {
      if (!spec.optional) continue;
      SCOPED_TRACE(std::string(row.name) + " " + spec.key);
      auto args = full_args(row);
      // Null and absence are tried one after the other on the same object. quiet_answer takes its
      // arguments by value, so the object is still intact for the erase that follows.
      args[spec.key] = nullptr;
      EXPECT_EQ(quiet_answer(shell, row, args), body_answer(row));
      args.erase(spec.key);
      EXPECT_EQ(quiet_answer(shell, row, args), body_answer(row));
    }
  }
}

// A value of another JSON type is refused with the reader's message naming the
// type the table declares (so u16 and u32 are told apart).
TEST_F(CommandTable, EveryArgumentIsReadAsItsType) {
  // For each type tag, a value its reader must refuse and the reason it must give. Text is the one
  // tag tested with a number, since the string "x" used for the others would be valid there.
  const std::pair<std::string, std::pair<Json, std::string>> wrong[] = {
      {"text", {5, "invalid type: integer 5, expected a string"}},
      {"u16", {"x", "invalid type: string \"x\", expected u16"}},
      {"u32", {"x", "invalid type: string \"x\", expected u32"}},
      {"u64", {"x", "invalid type: string \"x\", expected u64"}},
      {"f32", {"x", "invalid type: string \"x\", expected f32"}},
      {"bool", {"x", "invalid type: string \"x\", expected a boolean"}},
      {"peers", {"x", "invalid type: string \"x\", expected an array of StatusPeerArg"}},
  };
  for (const auto& row : kRows) {
    for (const auto& spec : row.arguments()) {
      if (spec.type == "json") continue;  // any value is a JSON value
      SCOPED_TRACE(std::string(row.name) + " " + spec.key);
      auto it = std::ranges::find(wrong, spec.type, [](const auto& entry) { return entry.first; });
      // A tag with no entry in the table above stops the test here, before the end iterator is
      // dereferenced two lines further on.
      ASSERT_NE(it, std::end(wrong));
      auto args = full_args(row);
      args[spec.key] = it->second.first;
      EXPECT_EQ(quiet_answer(shell, row, args), fail(invalid_args(spec.key, row.name, it->second.second)));
    }
  }
}

TEST_F(CommandTable, ExtraKeysAreIgnored) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto args = full_args(row);
    // The arguments are otherwise complete, so the call must pass exactly as if the two additional
    // keys were not there.
    args["unexpected"] = Json::array({1, 2});
    args["DeviceId"] = 7;  // keys match exactly: this is not deviceId
    EXPECT_EQ(quiet_answer(shell, row, args), body_answer(row));
  }
}

// A suite name of its own is needed because GoogleTest does not let TEST and TEST_F share one. The
// shell is built without manage_service, so nothing is managed in it.
TEST(CommandTableWithoutService, ServiceCommandsNeedTheManagedServiceUnderTheirKey) {
  testing::HeadlessShell shell;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto key = row.service_key();
    // With complete arguments the service is the only thing that can be lacking.
    // "adoption_reset_device" injects "ble app" and must fail for field `ble`;
    // "usb_flash_firmware" injects only "app" and must pass.
    auto expected = key.empty() ? body_answer(row) : fail(state_not_managed(key, row.name));
    EXPECT_EQ(quiet_answer(shell, row, full_args(row)), expected);
  }
}

TEST_F(CommandTable, BytesPayloadFailsAtTheFirstJsonKey) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto arguments = row.arguments();
    // The emptiness test has to come first, as front() on an empty vector is undefined. Being
    // optional does not spare the first key: adoption_scan must fail at timeoutSecs, although that
    // key may be absent from an object. Commands without arguments accept the payload.
    auto expected = arguments.empty() ? body_answer(row)
                                      : fail(invalid_args(arguments.front().key, row.name,
                                                          bytes_payload_reason(row.name, arguments.front().key)));
    EXPECT_EQ(quiet_answer(shell, row, std::nullopt), expected);
  }
}

}  // namespace
}  // namespace zelvo::lib::test
