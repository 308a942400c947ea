/*
 * Checks how JSON bodies from the cloud become typed records and how records become JSON again.
 * Bodies go through round_trip(), which reads one, writes the record back and returns the text, so
 * a single comparison covers both directions; an unreadable body gives a fixed marker instead. The
 * cases fix the written form: named fields in their own order, absent optionals as null, and kept
 * extra keys after them in byte order. A fault of shape in a named field fails the whole read and
 * not just that field. Records built in code are checked in the last test.
 */
#include "lib/cloud/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::lib::cloud {
namespace {

// The record read from `body` and written back, or "<undecodable>".
template <CloudRecord R>
std::string round_trip(std::string_view body) {
  // R does not appear in the parameters, so each call has to name the record type. Expected texts
  // are in the written form, whose key order, spacing and escapes may differ from the body passed
  // in.
  auto record = read_record<R>(as_bytes(body));
  if (!record) {
    // Read failures share this one text, which does not say which field was at fault. EXPECT is
    // needed here because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(record.error(), "error decoding response body");
    return "<undecodable>";
  }
  return platform::json::dump_record(write_record(*record));
}

// Cannot be confused with a written record, since no JSON text starts with "<".
constexpr std::string_view kFail = "<undecodable>";

TEST(CloudRecords, AbsentOptionalsAreWrittenAsNullInFieldOrder) {
  EXPECT_EQ(round_trip<ClaimCodeResponse>(R"({"claim_code":"C"})"),
            R"({"claim_code":"C","expires_at":null,"expires_in_days":null})");
  // The order of the input does not matter, and an explicit null reads the same as an absent
  // optional: expires_in_days stands first here but is written last.
  EXPECT_EQ(round_trip<ClaimCodeResponse>(R"({"expires_in_days":7,"expires_at":null,"claim_code":"C"})"),
            R"({"claim_code":"C","expires_at":null,"expires_in_days":7})");
  EXPECT_EQ(round_trip<AlertConfig>(R"({"alert_enabled":true})"),
            R"({"alert_enabled":true,"alert_email":null,"effective_email":null,"thresholds":null,"sns_subscription_arn":null})");
  // Both fields are optional, so an empty object is a valid record. DevicesListResponse refuses
  // the same body further down.
  EXPECT_EQ(round_trip<DeviceShadow>("{}"), R"({"reported":null,"desired":null})");
}

TEST(CloudRecords, KeysThatAreNoFieldAreDroppedExceptInAlertsAndDiagnostics) {
  EXPECT_EQ(round_trip<RegisteredDevice>(
                R"({"extra":[1],"device_id":"d","label":"l","model":"brava","serial_number":"S","firmware":"1.0",)"
                R"("controller_name":"c","registered_at":1})"),
            R"({"device_id":"d","label":"l","model":"brava","serial_number":"S","firmware":"1.0",)"
            R"("controller_name":"c","registered_at":1,"updated_at":null})");

  // Kept keys follow the named fields however early they stood: zeta opens the body but is written
  // last, after beta. Keys inside a kept value are sorted too, so {"y":2,"x":1} comes back as
  // {"x":1,"y":2}.
  EXPECT_EQ(round_trip<AlertEntry>(R"({"zeta":1,"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t",)"
                                   R"("triggered_at":5,"beta":{"y":2,"x":1}})"),
            R"({"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5,)"
            R"("beta":{"x":1,"y":2},"zeta":1})");
  // Byte order of the kept keys: upper case before lower case, the empty key first.
  EXPECT_EQ(round_trip<DiagnosticEntry>(R"({"diagnostic_id":"g","device_id":"d","account_id":"c","submitted_at":-3,)"
                                        R"("b":true,"B":null,"":"empty"})"),
            R"({"diagnostic_id":"g","device_id":"d","account_id":"c","submitted_at":-3,"":"empty","B":null,"b":true})");
}

TEST(CloudRecords, NestedRecordsAndJsonFields) {
  // Left without braces so that each case can append its own members before closing the object.
  const std::string base = R"("device_id":"d","label":"l","serial_number":"S","model":"m","firmware":"f",)"
                           R"("controller_name":"c","registered_at":9)";
  EXPECT_EQ(round_trip<DeviceDetail>("{" + base + R"(,"memory":null})"),
            "{" + std::string(R"("device_id":"d","label":"l","serial_number":"S","model":"m","firmware":"f",)") +
                R"("controller_id":null,"controller_name":"c","memory":null,"peripherals":null,"release_date":null,)"
                R"("company":null,"registered_at":9,"updated_at":null})");
  // An empty object for memory is a nested record whose two parts are null, while null means no
  // nested record at all. Peripherals is passed through as plain JSON: its keys are sorted at both
  // levels, its values stay as they are.
  const auto with_memory = round_trip<DeviceDetail>("{" + base + R"(,"memory":{},"peripherals":{"z":[{"b":1,"a":0.5}],"a":"x"}})");
  EXPECT_NE(with_memory.find(R"("memory":{"flash":null,"psram":null})"), std::string::npos) << with_memory;
  EXPECT_NE(with_memory.find(R"("peripherals":{"a":"x","z":[{"a":0.5,"b":1}]})"), std::string::npos) << with_memory;
  // Being optional does not make memory lenient. A number for flash, or an array for memory
  // itself, fails the whole device and is not read as null.
  EXPECT_EQ(round_trip<DeviceDetail>("{" + base + R"(,"memory":{"flash":4}})"), kFail);
  EXPECT_EQ(round_trip<DeviceDetail>("{" + base + R"(,"memory":[]})"), kFail);
}

TEST(CloudRecords, IntegerKindsAndRanges) {
  struct Case {
    std::string body;
    bool readable;
  };
  // The helpers splice the value in as raw JSON text, so a case can hold a quoted number, null, an
  // exponent, or a number too large for any 64-bit type.
  const auto file = [](std::string size) { return R"({"key":"k","size":)" + size + R"(,"last_modified":0})"; };
  const auto token = [](std::string created) { return R"({"token_id":"t","label":"l","created_at":)" + created + "}"; };
  const auto port = [](std::string value) {
    return R"({"thing_name":"t","certificate_id":"i","certificate_pem":"c","private_key_pem":"k","ca_cert_pem":"a",)"
           R"("endpoint":"e","port":)" + value + "}";
  };
  const auto expires = [](std::string value) { return R"({"download_url":"u","expires_in":)" + value + "}"; };
  // 2^64 - 1 is read and 2^64 is not. The values 5.0 and 1e3 are whole, yet they are refused
  // because they are written in floating-point form.
  const Case u64[] = {{file("0"), true},      {file("18446744073709551615"), true}, {file("18446744073709551616"), false},
                      {file("-1"), false},    {file("1.5"), false},                 {file("\"12\""), false},
                      {file("1e3"), false},   {file("5.0"), false},                 {file("null"), false}};
  // The signed edges are -2^63 and 2^63 - 1; one step beyond either must fail and not wrap round
  // or turn into a floating-point value.
  const Case i64[] = {{token("-9223372036854775808"), true}, {token("9223372036854775807"), true},
                      {token("9223372036854775808"), false}, {token("-9223372036854775809"), false},
                      {token("true"), false}};
  // Plain narrowing to 16 bits would turn 65536 into 0 and -1 into 65535, both of which look like
  // ports, so the range has to be checked before the value is stored.
  const Case u16[] = {{port("0"), true}, {port("65535"), true}, {port("65536"), false}, {port("-1"), false},
                      {port("\"443\""), false}};
  const Case u32[] = {{expires("3600"), true}, {expires("4294967295"), true}, {expires("4294967296"), false}};
  for (const auto& c : u64) EXPECT_EQ(round_trip<CloudFileInfo>(c.body) != kFail, c.readable) << c.body;
  for (const auto& c : i64) EXPECT_EQ(round_trip<HardwareTokenInfo>(c.body) != kFail, c.readable) << c.body;
  for (const auto& c : u16) EXPECT_EQ(round_trip<IotCredentials>(c.body) != kFail, c.readable) << c.body;
  for (const auto& c : u32) EXPECT_EQ(round_trip<LibraryDownloadResponse>(c.body) != kFail, c.readable) << c.body;
  // The loops only tell a readable body from an unreadable one. Here the lowest signed value must
  // also come back digit for digit.
  EXPECT_EQ(round_trip<HardwareTokenInfo>(token("-9223372036854775808")),
            R"({"token_id":"t","label":"l","created_at":-9223372036854775808})");
}

TEST(CloudRecords, FaultsOfShapeFailTheWholeRead) {
  const char* const undecodable[] = {
      "",                                                  // empty body
      "[]",                                                // not an object
      R"("claim_code")",
      R"({"claim_code":"C"} x)",                           // trailing text
      R"({"claim_code":"C"}{})",
      R"({"claim_code":null})",                            // null for a required field
      R"({"claim_code":1})",                               // wrong type
      R"({"claim_code":"C","expires_at":"soon"})",         // wrong type for an optional field
      R"({"claim_code":"C","claim_code":"D"})",            // a field given twice
      R"({"Claim_Code":"C"})",                             // keys match case and all
      "{\"claim_code\":\"\xFF\"}",                         // not UTF-8
  };
  for (const char* body : undecodable) EXPECT_EQ(round_trip<ClaimCodeResponse>(body), kFail) << body;

  // The count is required beside the list and cannot be negative. An entry that lacks its required
  // fields is not skipped: it fails the whole list.
  EXPECT_EQ(round_trip<AlertsListResponse>(R"({"alerts":[]})"), kFail);
  EXPECT_EQ(round_trip<AlertsListResponse>(R"({"alerts":[],"count":-1})"), kFail);
  EXPECT_EQ(round_trip<AlertsListResponse>(R"({"alerts":[{"alert_id":"a"}],"count":1})"), kFail);
  // A required flag takes neither null nor the string "true"; no conversion from text is tried.
  EXPECT_EQ(round_trip<AlertConfig>(R"({"alert_enabled":null})"), kFail);
  EXPECT_EQ(round_trip<AlertConfig>(R"({"alert_enabled":"true"})"), kFail);
  EXPECT_EQ(round_trip<DevicesListResponse>("[]"), kFail);
  EXPECT_EQ(round_trip<DevicesListResponse>("{}"), kFail);
  // A named field repeated inside a kept-members record fails too.
  EXPECT_EQ(round_trip<AlertEntry>(R"({"alert_id":"a","alert_id":"b","device_id":"d","account_id":"c",)"
                                   R"("alert_type":"t","triggered_at":5})"),
            kFail);
}

TEST(CloudRecords, RepeatsOutsideTheRecordsFieldsAreLeftToTheJsonReader) {
  // A skipped key, or one inside a passed-through value, may repeat; the last one counts.
  EXPECT_EQ(round_trip<ClaimCodeResponse>(" {\"x\":1,\"claim_code\":\"C\",\"x\":2}\n\t "),
            R"({"claim_code":"C","expires_at":null,"expires_in_days":null})");
  // The value of desired is kept as plain JSON, so its repeated key is no fault and "a" ends up as
  // 2.
  EXPECT_EQ(round_trip<DeviceShadow>(R"({"desired":{"a":1,"a":2}})"), R"({"reported":null,"desired":{"a":2}})");
  // The repeated key "note" is no named field, so it passes even though the record keeps it.
  // Repeating alert_id in the same kind of record fails the read, as the test before this one
  // shows.
  EXPECT_EQ(round_trip<AlertEntry>(R"({"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t",)"
                                   R"("triggered_at":5,"note":"first","note":"last"})"),
            R"({"alert_id":"a","device_id":"d","account_id":"c","alert_type":"t","triggered_at":5,"note":"last"})");
}

TEST(CloudRecords, ARepeatInsideAReplacedValueLeavesLaterObjectsAlone) {
  // The first "junk" object, with its repeated key, is dropped when "junk"
  // comes again; the objects read after it (which may take its place in
  // memory) hold no repeats of their own.
  const std::string device = R"({"device_id":"d1","label":"L","model":"M","serial_number":"S","firmware":"F",)"
                             R"("controller_name":"C","registered_at":1})";
  const std::string written = R"({"devices":[{"device_id":"d1","label":"L","model":"M","serial_number":"S",)"
                              R"("firmware":"F","controller_name":"C","registered_at":1,"updated_at":null}]})";
  // The repeats sit directly in the object, inside an array, and one level deeper. Their keys are
  // also field names of the device that follows, so a repeat wrongly remembered from the junk
  // would make that device fail.
  for (const char* junk : {R"({"device_id":"x","device_id":"y"})",
                           R"([{"label":1,"label":2,"registered_at":3,"registered_at":4}])",
                           R"({"a":{"model":"m","model":"n"}})"}) {
    EXPECT_EQ(round_trip<DevicesListResponse>(std::string(R"({"junk":)") + junk + R"(,"junk":0,"devices":[)" + device + "]}"),
              written)
        << junk;
  }
}

TEST(CloudRecords, TextIsWrittenLiterallyExceptQuotesBackslashesAndControls) {
  EXPECT_EQ(round_trip<LanKeyResponse>(R"({"lan_key":"\u00e9\/\"\\\n\u0001\u007f"})"),
            "{\"lan_key\":\"\xC3\xA9/\\\"\\\\\\n\\u0001\x7F\"}");
}

TEST(CloudRecords, ListsKeepTheCloudsOrder) {
  // Entries are sorted neither by key nor by time: b.mp3 with time 7 stays ahead of a.mp3 with
  // time 1. Only the members inside each entry are put into field order.
  EXPECT_EQ(round_trip<CloudFilesResponse>(
                R"({"files":[{"key":"mp3s/b.mp3","size":2,"last_modified":7},{"last_modified":1,"size":1,"key":"mp3s/a.mp3"}]})"),
            R"({"files":[{"key":"mp3s/b.mp3","size":2,"last_modified":7},{"key":"mp3s/a.mp3","size":1,"last_modified":1}]})");
  // An empty list stays a list and does not become null.
  EXPECT_EQ(round_trip<CloudFilesResponse>(R"({"files":[]})"), R"({"files":[]})");
}

TEST(CloudRecords, WrittenOnlyRecordsAndRequestBodies) {
  EXPECT_EQ(record_body(UploadUrlRequest{.path = "mp3s/a b.mp3", .content_type = "audio/mpeg"}),
            R"({"path":"mp3s/a b.mp3","content_type":"audio/mpeg"})");
  // The outer spaces of the label must survive, as writing a record does not trim its text.
  EXPECT_EQ(record_body(HardwareTokenCreateRequest{.label = " shop "}), R"({"label":" shop "})");
  EXPECT_EQ(platform::json::dump_record(write_record(PickedMediaFile{.path = "/m/a.mp3", .name = "a.mp3", .size = 3, .sha256 = "ab"})),
            R"({"path":"/m/a.mp3","name":"a.mp3","size":3,"sha256":"ab"})");
  EXPECT_EQ(platform::json::dump_record(write_record(CloudFileInfo{.key = "mp3s/a.mp3", .size = 3, .last_modified = 0})),
            R"({"key":"mp3s/a.mp3","size":3,"last_modified":0})");
  // A result that is no object can be written too: a bare string becomes a quoted JSON string.
  EXPECT_EQ(platform::json::dump_record(write_record(std::string("https://dl/x"))), R"("https://dl/x")");
  EXPECT_EQ(round_trip<FirmwareLatest>(R"({"version":"2.1","url":"u","variant":"zelvo-lumo-mp3","sha256":"h","size":10})"),
            R"({"version":"2.1","url":"u","variant":"zelvo-lumo-mp3","sha256":"h","size":10,"release_notes":null,"released_at":null})");
}

}  // namespace
}  // namespace zelvo::lib::cloud
