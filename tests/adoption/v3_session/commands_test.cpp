/*
 * Runs the four adoption commands (probe, adopt, unlock and scan) end to end against simulated
 * controllers. Each test checks the answer and also what the command leaves behind: the link, the
 * stored key, the managed list, the service's channel, the events and the log. Two rules run
 * through all of it: a command takes down a link only if it opened that link, and it drops the
 * service's session only if it sent a ChannelOpen of its own.
 */
#include "adoption/v3_session/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adoption/ble/device_info.hpp"
#include "adoption_fixture.hpp"
#include "devsim/legacy_controller.hpp"

namespace zelvo::adoption::v3_session {
namespace {

using namespace std::chrono_literals;
using device_service::BleServiceState;
using device_service::DeviceService;
using testing::AdoptionTest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace pble = platform::ble;

const std::string kFirmwareUpdate(
    "FIRMWARE_UPDATE_REQUIRED: This device is running older firmware that this version of the app can no longer "
    "pair with. Update the device firmware, then try again.");

// The wrappers are public because the CommandCall lambdas further down call them from outside the
// class.
class CommandsTest : public AdoptionTest {
 public:
  Result<DeviceAuthProbe> probe(const std::string& id) { return run(probe_device_auth(service, id)); }
  Result<V3AdoptResult> adopt(const std::string& id, const std::string& label = "") {
    return run(adopt_v3(service, id, label));
  }
  Result<v3::ProveOutcome> unlock(const std::string& id) { return run(unlock_v3(service, id)); }
};

TEST_F(CommandsTest, ProbeReportsTheSupportedGenerationAndRefusesTheOthers) {
  struct Case {
    std::uint8_t auth_model;
    std::string answer;  // the JSON answer or the error text
  };
  // Only generation 3 is answered; 0 and 2 ask for new firmware, and 4 asks for a newer app and
  // names the generation it met.
  const Case cases[] = {
      {0, kFirmwareUpdate},
      {2, kFirmwareUpdate},
      {3, R"({"authModel":3,"serial":"A1","model":"X1"})"},
      {4,
       "APP_UPDATE_REQUIRED: This device needs a newer version of Zelvo Control Voduro (it speaks pairing "
       "generation 4; this app supports up to 3). Update the app, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.auth_model));
    // A peripheral id of its own for each case keeps the link state of one case from showing in
    // the next.
    const std::string id = "gen-" + std::to_string(c.auth_model);
    add_secure(id, testing::secure([&](auto& o) {
                 o.model = "X1";
                 o.serial = "A1";
                 o.auth_model = c.auth_model;
               }));
    // Clearing here makes sure that the line found below comes from this probe.
    log.clear();
    auto answer = probe(id);
    EXPECT_EQ(answer ? to_json(*answer).dump() : answer.error(), c.answer);
    EXPECT_FALSE(connected(id));
    // The log shows a success as Ok(...) around the described value and a failure as Err("...")
    // around the quoted error text.
    const std::string shown = answer ? describe(*answer) : "Err(\"" + c.answer + "\")";
    EXPECT_THAT(log.lines(),
                Contains("[auth] probe_device_auth(" + id + ") -> " + (answer ? "Ok(" + shown + ")" : shown)));
  }
  EXPECT_EQ(describe(DeviceAuthProbe{3, "A1", "X1"}),
            R"(DeviceAuthProbe { auth_model: 3, serial: "A1", model: "X1" })");
}

TEST_F(CommandsTest, ProbeOfAnUnknownPeripheralIsLoggedAndWithoutAnAdapterIsNot) {
  add_secure("dev-1");
  auto unknown = probe("dev-");  // a prefix of a known id is no match
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "peripheral not found: dev-");
  EXPECT_THAT(log.lines(), Contains("[auth] probe_device_auth(dev-) -> Err(\"peripheral not found: dev-\")"));

  log.clear();
  // A second radio without an adapter; its service is separate, so the fixture's own service and
  // dev-1 are not involved.
  auto radio_off = std::make_shared<pble::SimCentral>(pble::SimCentral::Options{.has_adapter = false, .timing = {}});
  auto without = DeviceService::create(radio_off, std::nullopt, testing::short_limits());
  // All four commands must give the same error, and they stop before any device is looked up.
  for (auto answer : {run(probe_device_auth(without, "dev-1")).error(), run(unlock_v3(without, "dev-1")).error(),
                      run(adopt_v3(without, "dev-1", "")).error(), run(adoption_scan(without, 0)).error()}) {
    EXPECT_EQ(answer, kNoAdapter);
  }
  const auto lines = log.lines();
  // An arrow marks a logged command result. None may appear here, although an unknown peripheral
  // did produce one above; the scan reports the missing adapter in a line of its own.
  EXPECT_EQ(std::ranges::count_if(lines, [](auto& l) { return l.find("->") != std::string::npos; }), 0);
  EXPECT_THAT(lines, Contains("[adopt-cmd] adoption_scan: NO ADAPTER"));
}

TEST_F(CommandsTest, AdoptionStoresTheKeyAndManagesTheDeviceAcrossARestart) {
  add_secure("dev-1", testing::secure([&](auto& o) { o.model = "X1"; }));
  auto adopted = adopt("dev-1", "Porch");
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_TRUE(std::holds_alternative<adopt::Enrolled>(*adopted));
  // The slot number is chosen on the controller's side, so the expected JSON takes it from the
  // answer instead of fixing it.
  EXPECT_EQ(to_json(*adopted).dump(), R"({"kind":"enrolled","slot":)" +
                                          std::to_string(std::get<adopt::Enrolled>(*adopted).slot) + R"(,"serial":")" +
                                          serial + R"("})");
  EXPECT_FALSE(connected("dev-1"));
  EXPECT_TRUE(controllers["dev-1"]->enrolled());

  // The stored key is the one the controller accepts.
  ASSERT_TRUE(stored_key(serial));
  // Unlock proves the stored key to the controller, so Authorized shows that both sides ended up
  // with the same key.
  EXPECT_EQ(unlock("dev-1"), v3::ProveOutcome::Authorized);

  EXPECT_TRUE(managed("dev-1"));
  EXPECT_EQ(state([](const BleServiceState& s) { return s.last_event; }),
            "Device Porch adopted and registered as managed.");
  // Exactly one snapshot event is expected for the whole sequence; the unlock above adds none.
  EXPECT_EQ(app->events(), std::vector<std::string>{"ble://snapshot"});
  // The second service reads the same managed-device file, so finding the id there shows that
  // adoption was written to disk and not just kept in memory.
  auto restarted = start_service();
  EXPECT_TRUE(
      *restarted.with_ble_state([](const BleServiceState& s) { return s.managed_device_ids.contains("dev-1"); }));

  // Neither log line carries the key.
  const auto key = *stored_key(serial);
  std::string hex;
  // Each byte gives its high and then its low four bits as lower-case digits, for example 0x4E
  // becomes "4e". The comma keeps both appends inside the one loop statement.
  for (auto b : key) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_THAT(log.all(), Not(HasSubstr(hex)));
  EXPECT_THAT(log.lines(), Contains("[auth-v3] adopt_v3(dev-1, Porch)"));
  EXPECT_THAT(log.lines(), Contains("[auth-v3] adopt_v3 result: Ok(" + describe(*adopted) + ")"));
}

TEST_F(CommandsTest, AnEmptyLabelNamesThePeripheral) {
  add_secure("dev-1");
  ASSERT_TRUE(adopt("dev-1", ""));
  // With an empty label the event text falls back to the peripheral id.
  EXPECT_EQ(state([](const BleServiceState& s) { return s.last_event; }),
            "Device dev-1 adopted and registered as managed.");
}

TEST_F(CommandsTest, OutcomesThatAreNotAnEnrollment) {
  struct Case {
    const char* name;
    devsim::SecureControllerOptions options;
    std::string answer;
    std::size_t auth_writes;  // Enroll requests that went out
  };
  // This key takes up the single slot of the second case, so that controller is full before the
  // adoption starts.
  const auto full_key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    return k;
  }();
  // A closed pairing window is noticed before Enroll is sent, hence no write on Auth. A full store
  // shows only in the reply to Enroll, hence one write. Both are answers and not errors, but
  // neither may leave a key, a managed device or an event. The serials are named here so that the
  // fixture does not replace them and the stored key can be looked up under them.
  const Case cases[] = {
      {"pairing window closed", testing::secure([&](auto& o) {
         o.model = "X1";
         o.serial = "S-closed";
         o.pairing_mode = false;
       }),
       R"({"kind":"notPairable","serial":"S-closed","variant":"X1"})", 0},
      {"every slot taken", testing::secure([&](auto& o) {
         o.serial = "S-full";
         o.enrollment_slots = 1;
         o.enrollment_keys = {full_key};
       }),
       R"({"kind":"storeFull","serial":"S-full"})", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "dev-" + std::to_string(++n);
    auto bent = add_secure(id, c.options);
    auto answer = adopt(id, "Porch");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(to_json(*answer).dump(), c.answer);
    EXPECT_EQ(writes_on(*bent, ble::gatt::kAuth).size(), c.auth_writes);
    // An answer that is no enrollment still closes the link the command opened.
    EXPECT_FALSE(connected(id));
    EXPECT_FALSE(managed(id));
    EXPECT_FALSE(stored_key(c.options.serial));
  }
  EXPECT_THAT(app->events(), IsEmpty());
}

TEST_F(CommandsTest, AKeyThatCannotBeStoredTellsTheUserToResetThePairing) {
  add_secure("dev-1");
  // The failure is set before adoption starts, but it strikes only after the controller has
  // accepted the enrollment, because the key is stored after that exchange.
  credentials->fail_store("keyring locked");
  auto answer = adopt("dev-1", "Porch");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), HasSubstr("write enrollment store: keyring locked"));
  EXPECT_THAT(answer.error(), HasSubstr("Reset the controller's pairing"));
  // The two sides now disagree: the controller holds an enrollment whose key this side could not
  // save. That is why the error has to tell the user to reset the pairing.
  EXPECT_TRUE(controllers["dev-1"]->enrolled());  // the controller's slot is taken
  EXPECT_FALSE(stored_key(serial));
  EXPECT_FALSE(managed("dev-1"));
  EXPECT_THAT(app->events(), IsEmpty());
  EXPECT_FALSE(connected("dev-1"));
}

TEST_F(CommandsTest, ADeviceWithoutSerialGetsNoChannel) {
  auto bent = add_secure("dev-1", testing::secure([&](auto& o) { o.serial = ""; }));
  auto answer = adopt("dev-1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kNoSerial);
  // The command gives up before ChannelOpen, since a key is stored under the serial and there
  // would be nothing to file it under.
  EXPECT_THAT(writes_on(*bent, ble::gatt::kSecureChannel), IsEmpty());
  EXPECT_FALSE(connected("dev-1"));
}

// A failure after the link came up takes down only a link the command opened.
// A command on a device, its answer reduced to "ok" or the failure text.
struct CommandCall {
  const char* name;
  // The commands return different types, so each call is wrapped to give one common type that a
  // loop can compare.
  std::function<Result<std::string>(CommandsTest&, const std::string&)> call;
};

template <class R>
Result<std::string> as_text(const R& r) {
  if (!r) return fail(r.error());
  return std::string("ok");
}

const CommandCall kProbe{"probe", [](CommandsTest& t, const std::string& id) { return as_text(t.probe(id)); }};
const CommandCall kAdopt{"adopt", [](CommandsTest& t, const std::string& id) { return as_text(t.adopt(id)); }};
const CommandCall kUnlock{"unlock", [](CommandsTest& t, const std::string& id) { return as_text(t.unlock(id)); }};

TEST_F(CommandsTest, ErrorPathsDisconnectOnlyALinkTheCommandOpened) {
  const CommandCall cases[] = {kAdopt, kUnlock};
  int n = 0;
  for (const auto& c : cases) {
    // Two commands with two link states give four runs, dev-1 to dev-4, each on a fresh
    // controller.
    for (const bool up_before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (up_before ? ", link up before" : ", link down before"));
      const std::string id = "dev-" + std::to_string(++n);
      add_secure(id);
      // Without a stored key unlock would answer NeedsEnrollment before any handshake and would
      // not reach the silent reply.
      ASSERT_TRUE(enrollment_store::store_key(serial, {}));  // unlock gets as far as Prove
      devsim::SecureFaults silent;
      // The channel still opens, but requests on Auth stay unanswered, so Enroll and Prove run
      // into the same timeout and the same text.
      silent.silent_auth = true;
      controllers[id]->set_faults(silent);
      if (up_before) connect_first(id);
      auto answer = c.call(*this, id);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "Auth reply: timeout waiting for notify on " + std::string(ble::gatt::kAuth));
      // The link must end as it began: up if the test had connected it, down if the command did.
      EXPECT_EQ(connected(id), up_before);
      // All controllers of this test share one serial, so a key left behind would also count for
      // dev-up, whose unlock below must find none.
      ASSERT_TRUE(enrollment_store::delete_key(serial));
    }
  }
  // The probe and the outcomes follow the same rule.
  add_secure("dev-up");
  connect_first("dev-up");
  ASSERT_TRUE(probe("dev-up"));
  EXPECT_TRUE(connected("dev-up"));
  // No key is stored any more, so this is an early answer and not a failure; the link brought up
  // by the test stays up here too.
  EXPECT_EQ(unlock("dev-up"), v3::ProveOutcome::NeedsEnrollment);
  EXPECT_TRUE(connected("dev-up"));
}

// A DeviceInfo read that never completes ends each command at its limit, and
// the link the command opened goes down with it.
TEST_F(CommandsTest, AHungDeviceInfoReadEndsEveryCommandAtItsLimit) {
  // Probe, adoption and unlock all read DeviceInfo before anything else that could fail here, so
  // one fault stops them with one text.
  const CommandCall cases[] = {kProbe, kAdopt, kUnlock};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("hung-") + c.name;
    add_secure(id);
    pble::SimFaults faults;
    // The fault sits on the radio side and not in the controller: the link comes up, but the read
    // never finishes.
    faults.read_hangs = true;
    controls[id]->set_faults(faults);
    auto answer = c.call(*this, id);
    ASSERT_FALSE(answer);
    // The 200 ms are the device_info_read limit from short_limits.
    EXPECT_EQ(answer.error(), "read DeviceInfo: timed out after 200 ms");
    EXPECT_FALSE(connected(id));
  }
}

TEST_F(CommandsTest, UnlockWithAGoodAMissingAndARefusedKey) {
  std::array<std::uint8_t, 32> known{};
  known.fill(0x42);
  // The controller knows the key from the start, but nothing is stored on this side yet.
  auto bent = add_secure("dev-1", testing::secure([&](auto& o) { o.enrollment_keys = {known}; }));

  // No key: no handshake at all.
  EXPECT_EQ(unlock("dev-1"), v3::ProveOutcome::NeedsEnrollment);
  // Unlock looks for a stored key before it opens a channel, so the controller sees no ChannelOpen
  // at all.
  EXPECT_THAT(writes_on(*bent, ble::gatt::kSecureChannel), IsEmpty());
  EXPECT_FALSE(connected("dev-1"));

  ASSERT_TRUE(enrollment_store::store_key(serial, known));
  EXPECT_EQ(unlock("dev-1"), v3::ProveOutcome::Authorized);
  EXPECT_FALSE(connected("dev-1"));

  // A refusal comes from whatever answers under that id: the key stays.
  auto other = known;
  // Flipping the lowest bit turns the first byte from 0x42 into 0x43, which is enough for the
  // controller to refuse the proof.
  other[0] ^= 1;
  ASSERT_TRUE(enrollment_store::store_key(serial, other));
  // The first unlock in this test gave the same answer for another reason, so its log lines are
  // cleared to keep them from satisfying the checks below.
  log.clear();
  auto refused = unlock("dev-1");
  EXPECT_EQ(refused, v3::ProveOutcome::NeedsEnrollment);
  // NeedsEnrollment is returned both without a key and after a refusal; in the second case the
  // stored key must survive unchanged.
  EXPECT_EQ(stored_key(serial), other);
  EXPECT_THAT(log.lines(), Contains("[auth-v3] unlock_v3(dev-1) -> Ok(NeedsEnrollment)"));
  EXPECT_THAT(log.all(), HasSubstr("the key stays in the store"));
  EXPECT_EQ(to_json(v3::ProveOutcome::NeedsEnrollment).dump(), R"({"kind":"needsEnrollment"})");
  EXPECT_EQ(to_json(v3::ProveOutcome::Authorized).dump(), R"({"kind":"authorized"})");

  // Another generation is refused, after the link it opened is down.
  add_secure("gen-2", testing::secure([&](auto& o) { o.auth_model = 2; }));
  // A key is already stored under this shared serial, so the refusal comes from the generation and
  // not from a missing key.
  auto old = unlock("gen-2");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), kFirmwareUpdate);
  EXPECT_FALSE(connected("gen-2"));
}

// A command's own ChannelOpen replaces, on the controller, the channel the
// device service holds on its link, so the service's session goes with it; a
// command that sent no ChannelOpen leaves that session as it was.
TEST_F(CommandsTest, TheServicesSessionGoesOnlyWhenACommandOpenedAChannel) {
  channel::EnrollmentKey key{};
  key.fill(0x42);
  auto bent = add_secure("dev-1", testing::secure([&](auto& o) { o.enrollment_keys = {key}; }));
  // Puts a proven channel into the service without storing the key, so the first unlock finds a
  // held session but no key.
  hold_channel("dev-1", key);

  // No key stored here: unlock answers without a handshake.
  EXPECT_EQ(unlock("dev-1"), v3::ProveOutcome::NeedsEnrollment);
  EXPECT_TRUE(holds_channel("dev-1"));

  ASSERT_TRUE(enrollment_store::store_key(serial, key));
  // Unlock succeeds and the service's session is still dropped: the new ChannelOpen replaced the
  // channel it was built on, whatever the outcome of the proof.
  EXPECT_EQ(unlock("dev-1"), v3::ProveOutcome::Authorized);
  EXPECT_FALSE(holds_channel("dev-1"));

  // Adoption that stops at the DeviceInfo read sent no ChannelOpen either.
  hold_channel("dev-1", key);
  // Reads are made to fail only after the channel is held, so the failure hits the adoption and
  // not the preparation.
  bent->fail_reads("read not permitted");
  auto adopted = adopt("dev-1");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "read DeviceInfo: read not permitted");
  EXPECT_TRUE(holds_channel("dev-1"));
  // The link was up before the command, so the failed adoption leaves it up along with the
  // session.
  EXPECT_TRUE(connected("dev-1"));
}

TEST_F(CommandsTest, AdoptionScanListsCandidatesAndLeavesTheUsersScanRunning) {
  add_secure("sec-1", testing::secure([&](auto& o) {
               o.name = "ZELVO-PORCH";
               o.rssi = -48;
             }));
  ASSERT_TRUE(run(service.start_ble_scan()));
  // Remembering the count also catches a command that stops the user's scan and starts it again,
  // which the final scanning state alone would hide.
  const auto starts = central->scan_start_count();

  log.clear();
  // The zero appears in the log as the requested timeout; the window itself is kept short by the
  // fixture's limits.
  auto found = run(adoption_scan(service, 0));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(ble::to_json(found->front()).dump(), R"({"peripheral_id":"sec-1","name":"ZELVO-PORCH","rssi":-48})");
  // The first and last lines frame the command: the invocation, then the number of candidates with
  // name and signal strength.
  EXPECT_EQ(log.lines().front(), "[adopt-cmd] adoption_scan(timeout=0s) invoked");
  EXPECT_EQ(log.lines().back(),
            R"([adopt-cmd] adoption_scan: found 1 candidate(s): [(Some("ZELVO-PORCH"), Some(-48))])");
  ASSERT_TRUE(probe("sec-1"));

  // Neither the adoption scan nor the probe's window stopped the user's scan:
  // a controller coming into range now is still seen, and the service still scans.
  EXPECT_EQ(central->scan_start_count(), starts);
  // The controller is added after both commands have ended, so it can be seen only if the adapter
  // is still scanning.
  central->add_peripheral("legacy-1", std::make_shared<devsim::LegacyController>());
  EXPECT_TRUE(peripheral("legacy-1"));
  EXPECT_TRUE(state([](const BleServiceState& s) { return s.is_scanning; }));

  // Without a user's scan the window ends with the adapter idle.
  ASSERT_TRUE(run(service.stop_ble_scan()));
  // This scan was started by the command itself, so the command also has to stop it.
  ASSERT_TRUE(run(adoption_scan(service, 0)));
  central->add_peripheral("legacy-2", std::make_shared<devsim::LegacyController>());
  // The controller appeared after the window closed, and an idle adapter does not pick it up.
  EXPECT_FALSE(peripheral("legacy-2"));
}

}  // namespace
}  // namespace zelvo::adoption::v3_session
