// Reads any body as one of the records the account and adoption APIs answer
// with (the first byte picks which; the list of sound files is one more). A
// body either reads, or fails with the one decoding text. What reads, written
// out as a request body and read again, writes out the same.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/cloud/adoption_api.hpp"
#include "lib/cloud/body_json.hpp"
#include "lib/cloud/record_codec.hpp"
#include "lib/cloud/records.hpp"
#include "platform/common/bytes.hpp"
#include "platform/http/messages.hpp"
#include "platform/json/json.hpp"

namespace {

namespace cloud = zelvo::lib::cloud;
using zelvo::ByteView;

void check(bool ok) {
  if (!ok) std::abort();
}

template <cloud::CloudRecord R>
void read_as(ByteView body) {
  auto record = cloud::read_record<R>(body);
  if (!record) {
    check(record.error() == zelvo::platform::http::kDecodeError);
    return;
  }
  const std::string written = zelvo::platform::json::dump_record(cloud::write_record(*record));
  const std::string sent = cloud::record_body(*record);
  auto again = cloud::read_record<R>(zelvo::as_bytes(sent));
  check(again.has_value());
  check(zelvo::platform::json::dump_record(cloud::write_record(*again)) == written);
}

// The sound catalogue's file list: an array of texts.
void read_file_list(ByteView body) {
  const auto doc = cloud::BodyJson::parse(zelvo::as_text(body));
  std::vector<std::string> files;
  if (!doc || !cloud::detail::read_value(*doc, doc->root(), files)) return;
  const std::string written = zelvo::platform::json::dump_record(cloud::write_record(files));
  const auto reread = cloud::BodyJson::parse(written);
  std::vector<std::string> again;
  check(reread && cloud::detail::read_value(*reread, reread->root(), again) && again == files);
}

using Reader = void (*)(ByteView);

template <class... R>
constexpr std::array<Reader, sizeof...(R)> readers() {
  return {&read_as<R>...};
}

constexpr auto kReaders =
    readers<cloud::RegisteredDevice, cloud::DevicesListResponse, cloud::DeviceDetail, cloud::LanKeyResponse,
            cloud::ClaimCodeResponse, cloud::DeviceShadow, cloud::IotCredentials, cloud::AlertEntry,
            cloud::AlertsListResponse, cloud::AlertConfig, cloud::DiagnosticEntry, cloud::DiagnosticsListResponse,
            cloud::HardwareTokensListResponse, cloud::NewHardwareToken, cloud::LibraryListResponse,
            cloud::LibraryDownloadResponse, cloud::CloudFilesResponse, cloud::UploadUrlResponse,
            cloud::DownloadUrlResponse, cloud::FirmwareLatest, cloud::adoption::DeviceRecord,
            cloud::adoption::ClaimInfo, cloud::adoption::IotCredentials>();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  const std::size_t pick = data[0] % (kReaders.size() + 1);
  if (pick == kReaders.size()) {
    read_file_list(body);
  } else {
    kReaders[pick](body);
  }
  return 0;
}
