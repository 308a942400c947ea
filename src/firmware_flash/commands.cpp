/*
 * Wraps the USB port, console and flash operations as commands that answer JSON or an error text.
 * The two listing commands answer directly; the three coroutines move their arguments into a job,
 * hand it to the runtime's blocking pool and resume with its result. Each job goes through
 * guarded, so an exception comes back as an ordinary error. Flash progress travels separately, as
 * events emitted from inside the job.
 */
#include "firmware_flash/commands.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "firmware_flash/console.hpp"
#include "firmware_flash/ports.hpp"
#include "platform/runtime/runtime.hpp"

namespace zelvo::firmware_flash {
namespace {

Result<Bytes> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read");
  return bytes;
}

// The image of `variant` from the resource directory.
Result<Bytes> bundled_image(const platform::shell::AppHandle& app, const std::string& variant) {
  // The word is looked up in a fixed table, so the caller's text never becomes part of a path.
  auto file = firmware_file_for(variant);
  if (!file) return fail("Unknown firmware variant: " + variant);
  auto dir = app.resource_dir();
  if (!dir) return fail("resolve bundled firmware: " + dir.error());
  auto image = read_whole(*dir / *file);
  // The reason given by read_whole is dropped here: a file that cannot be opened and one that
  // cannot be read give the same text.
  if (!image) return fail("No " + variant + " firmware is bundled in this app build yet.");
  return image;
}

// The blocking job with its abnormal end (an exception escaping it) turned into
// the command's error text, so the job always answers a value.
template <class F>
auto guarded(std::string_view prefix, F job) {
  // The prefix is held as a view, so it must outlive the job; the callers here pass string
  // literals. The stated return type lets the job's own result and fail(...) leave through the
  // same lambda.
  return [prefix, job = std::move(job)]() mutable -> decltype(job()) {
    try {
      return job();
    } catch (const std::exception& e) {
      return fail(std::string(prefix) + e.what());
    } catch (...) {
      return fail(std::string(prefix) + "unknown exception");
    }
  };
}

}  // namespace

Result<Json> usb_list_ports(const UsbEnv& env) { return Json(to_json(list_ports(*env.enumerator))); }

Result<Json> usb_bundled_firmware(platform::shell::AppHandlePtr app) {
  auto present = Json::array();
  auto dir = app->resource_dir();
  // A directory that cannot be resolved gives an empty list, not an error.
  if (!dir) return present;
  for (std::string_view variant : kBundledVariants) {
    auto file = firmware_file_for(variant);
    if (!file) continue;
    std::error_code ec;
    const auto status = std::filesystem::status(*dir / *file, ec);
    // Presence is tested without opening the image. A status error counts as absent, so the
    // remaining variants are still looked at.
    if (!ec && std::filesystem::exists(status)) present.push_back(variant);
  }
  return present;
}

asio::awaitable<Result<Json>> usb_read_serial(platform::runtime::Runtime& runtime, std::string port, UsbEnv env) {
  // The job is a named local: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto job = guarded("serial read task failed: ", [env = std::move(env), port = std::move(port)] {
    return console_query(env, port, "GETSERIAL", "SERIAL");
  });
  auto serial = co_await runtime.spawn_blocking(std::move(job));
  // The job's result has another value type than the command's, so the error text is wrapped
  // again.
  if (!serial) co_return fail(serial.error());
  co_return Json(*serial);
}

asio::awaitable<Result<Json>> usb_read_fw_info(platform::runtime::Runtime& runtime, std::string port, UsbEnv env) {
  auto job = guarded("fw-info read task failed: ",
                     [env = std::move(env), port = std::move(port)] { return read_fw_info(env, port); });
  auto info = co_await runtime.spawn_blocking(std::move(job));
  if (!info) co_return fail(info.error());
  co_return Json(to_json(*info));
}

asio::awaitable<Result<Json>> usb_flash_firmware(platform::runtime::Runtime& runtime, platform::shell::AppHandlePtr app,
                                                 std::string port, std::string variant, UsbEnv env) {
  // The closure owns its port, variant and environment, because it runs on another thread. The
  // progress lambda may hold app by reference, as flash_image returns before the closure's
  // captures go away.
  auto job = guarded("flash task failed to run: ",
                     [env = std::move(env), port = std::move(port), variant = std::move(variant), app]() -> Status {
                       // Read here, on the blocking pool: an image is megabytes.
                       auto image = bundled_image(*app, variant);
                       if (!image) return fail(image.error());
                       return flash_image(
                           env, port, *image, [&app](FlashStage stage, std::uint64_t current, std::uint64_t total) {
                             (void)app->emit(kFlashProgressEvent, progress_payload(stage, current, total));
                           });
                     });
  auto outcome = co_await runtime.spawn_blocking(std::move(job));
  if (!outcome) co_return fail(outcome.error());
  co_return Json(nullptr);
}

// The percentage follows the counts only while writing: 262144 of 1048576 gives 25.0. Connecting
// stays at 0 and done is 100 whatever the counts are. A total of 0 skips the division.
Json progress_payload(FlashStage stage, std::uint64_t current, std::uint64_t total) {
  double percent = 0.0;
  if (stage == FlashStage::done) {
    percent = 100.0;
  } else if (stage == FlashStage::writing && total != 0) {
    percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  }
  Json payload = Json::object();
  payload["current"] = current;
  payload["percent"] = percent;
  payload["stage"] = std::string(stage_name(stage));
  payload["total"] = total;
  return payload;
}

}  // namespace zelvo::firmware_flash
