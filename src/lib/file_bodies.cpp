// The local file commands: a JSON text saved, a show saved as an encrypted show
// file, a show file opened, an MP3 picked with its checksum. Dismissing a dialog
// answers null. The files are small enough to be read, written and hashed in the
// task itself.

#include "lib/file_bodies.hpp"

#include <cstdlib>
#include <mutex>

#include "lib/command_bodies.hpp"
#include "lib/disk_files.hpp"
#include "media_upload/sha256_and_size.hpp"
#include "platform/crypto/random.hpp"
#include "platform/encoding/base64.hpp"

namespace zelvo::lib {
namespace {

namespace dialogs = platform::dialogs;

std::mutex dialogs_mutex;
std::shared_ptr<dialogs::Dialogs> installed_dialogs;  // under dialogs_mutex

}  // namespace

void set_file_dialogs(std::shared_ptr<dialogs::Dialogs> dialogs) {
  std::lock_guard lock(dialogs_mutex);
  installed_dialogs = std::move(dialogs);
}

// Returns its own shared_ptr, copied under the lock, so a caller's dialogs stay alive even if
// set_file_dialogs installs others meanwhile.
std::shared_ptr<dialogs::Dialogs> file_dialogs() {
  std::lock_guard lock(dialogs_mutex);
  return installed_dialogs;
}

Result<show_container::KeyMaterial> show_container_key_material() {
  // getenv needs a null-terminated string, which a string_view does not promise, hence the
  // std::string. The temporary lasts until the call has returned.
  const char* value = std::getenv(std::string(kShowContainerKeySetting).c_str());
  if (value == nullptr || *value == '\0') return show_container::built_in_key_material();
  auto decoded = platform::encoding::base64_decode(value);
  show_container::KeyMaterial material{};
  // The size must match before the copy below, since the material has a fixed size and a longer
  // value would be written past its end. A valid base64 text of 24 bytes is refused just like one
  // that does not decode.
  if (!decoded || decoded->size() != material.size()) {
    return fail(std::string(kShowContainerKeySetting) + " must be 32 bytes in padded base64");
  }
  std::copy(decoded->begin(), decoded->end(), material.begin());
  return material;
}

}  // namespace zelvo::lib

namespace zelvo::lib::commands {
namespace {

namespace dialogs = platform::dialogs;

const dialogs::FileFilter kJsonFilter{"JSON", {"json"}};
const dialogs::FileFilter kShowSaveFilter{"Zelvo Show", {"zvs"}};
// Opening accepts more extensions than saving, which offers only "zvs". The filter just narrows
// what the dialog lists; the content is judged later by the decoder.
const dialogs::FileFilter kShowOpenFilter{"Zelvo Show", {"zvs", "zelvoshow", "json"}};
const dialogs::FileFilter kAllFilesFilter{"All files", {"*"}};
const dialogs::FileFilter kMp3Filter{"MP3 audio", {"mp3"}};

constexpr std::string_view kNoName = "that file has no name";

// The dialog's answer: a path, nullopt when it was dismissed, or why it could
// not be shown.
asio::awaitable<dialogs::FileChoice> ask_save(std::string default_name, dialogs::FileFilter filter) {
  // This local pointer lives in the coroutine frame and so keeps the dialogs alive until the user
  // has answered, even if others are installed during the wait.
  auto shown = file_dialogs();
  if (!shown) co_return fail(std::string(kNoFileDialogs));
  dialogs::SaveFileRequest request;
  request.filters.push_back(std::move(filter));
  request.default_name = std::move(default_name);
  co_return co_await shown->save_file(std::move(request));
}

asio::awaitable<dialogs::FileChoice> ask_open(std::vector<dialogs::FileFilter> filters) {
  auto shown = file_dialogs();
  if (!shown) co_return fail(std::string(kNoFileDialogs));
  dialogs::OpenFileRequest request;
  request.filters = std::move(filters);
  co_return co_await shown->open_file(std::move(request));
}

// Writes the contents and answers the path as text for the page, or the system's error behind a
// prefix. Both save commands end here, so their answers have the same form.
Result<Json> write_chosen(const std::filesystem::path& path, ByteView contents) {
  if (auto written = replace_file(path, contents); !written) return fail("Failed to write file: " + written.error());
  return Json(display_path(path));
}

}  // namespace

// Both strings are taken by value so that the coroutine owns them while the dialog is open; the
// view of the contents is made only after that wait.
asio::awaitable<Result<Json>> save_file_to_disk(std::string default_name, std::string contents) {
  auto chosen = co_await ask_save(std::move(default_name), kJsonFilter);
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(nullptr);
  // The first star unwraps the result and the second the optional path, so both checks above must
  // come before it.
  co_return write_chosen(**chosen, as_bytes(contents));
}

asio::awaitable<Result<Json>> save_show_container_to_disk(std::string default_name, std::string contents) {
  // Sealed before the dialog opens: a show that cannot be sealed never gets as
  // far as asking where to put it.
  auto salt = platform::crypto::random_array<16>();
  if (!salt) co_return fail("Could not generate a salt from the system RNG: " + salt.error());
  auto nonce = platform::crypto::random_array<12>();
  if (!nonce) co_return fail("Could not generate a nonce from the system RNG: " + nonce.error());
  auto material = show_container_key_material();
  // A malformed setting ends the save here instead of falling back to the built-in material.
  if (!material) co_return fail(std::move(material.error()));
  // Salt and nonce are drawn anew in each call, so saving the same show twice does not reuse the
  // pair.
  auto file = show_container::encode_with(contents, *salt, *nonce, *material);
  if (!file) co_return fail(std::move(file.error()));

  auto chosen = co_await ask_save(std::move(default_name), kShowSaveFilter);
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(nullptr);
  co_return write_chosen(**chosen, *file);
}

// Answers an object with the file's name and its decoded text. The file is read before the key
// material is looked up, so when both would fail, the read error is the one reported.
asio::awaitable<Result<Json>> open_show_file_from_disk() {
  std::vector<dialogs::FileFilter> filters{kShowOpenFilter, kAllFilesFilter};
  auto chosen = co_await ask_open(std::move(filters));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(nullptr);
  // Refers into `chosen`, which must therefore stay unmoved for the rest of the coroutine.
  const auto& path = **chosen;

  auto bytes = read_whole_file(path);
  if (!bytes) co_return fail("Failed to read file: " + bytes.error());
  const auto file_name = path.filename();
  // filename() is empty for a path that ends in a separator, such as "/shows/"; the whole path
  // then serves as the name.
  std::string name = display_path(file_name.empty() ? path : file_name);
  auto material = show_container_key_material();
  if (!material) co_return fail(std::move(material.error()));
  auto text = show_container::decode(*bytes, *material);
  if (!text) co_return fail(std::move(text.error()));

  Json opened = Json::object();
  opened["name"] = std::move(name);
  opened["json"] = std::move(*text);
  co_return opened;
}

asio::awaitable<Result<Json>> pick_media_file() {
  std::vector<dialogs::FileFilter> filters{kMp3Filter};
  auto chosen = co_await ask_open(std::move(filters));
  if (!chosen) co_return fail(std::move(chosen.error()));
  if (!*chosen) co_return Json(nullptr);
  const auto& path = **chosen;

  const auto file_name = path.filename();
  // Checked before hashing, so a path without a name fails before the file is hashed.
  if (file_name.empty()) co_return fail(std::string(kNoName));
  auto digest = media_upload::sha256_and_size(path);
  if (!digest) co_return fail(std::move(digest.error()));

  Json picked = Json::object();
  picked["path"] = display_path(path);
  picked["name"] = display_path(file_name);
  // Size and checksum both come from the one digest call above, so the file is not measured
  // separately here.
  picked["size"] = digest->size;
  picked["sha256"] = std::move(digest->sha256);
  co_return picked;
}

}  // namespace zelvo::lib::commands
