/*
 * Plays a controller on the network: a TCP lane of sealed command frames, a UDP socket for live
 * output datagrams and a provisioning port that speaks one line of JSON. On the lane, serve_lane
 * reads a frame, answer_frame opens and checks it, handle answers from the LAN side's own state or
 * from the ControllerModel, and seal_reply seals the ack. The faults set by set_faults bend that
 * path at fixed points. The socket coroutines run on one strand; what the public methods read as
 * well is guarded by a mutex. start binds the sockets before it spawns the loops, and stop ends
 * them by closing the sockets.
 */
#include "devsim/lan_controller.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <type_traits>

#include <fcntl.h>

#include "devsim/lan_media.hpp"
#include "lan_client/frame.hpp"
#include "lan_client/wire.hpp"
#include "platform/json/json.hpp"

namespace zelvo::devsim {
namespace {

namespace lc = zelvo::lan_client;
using asio::ip::tcp;
using asio::ip::udp;
// With this token a co_await yields the error code as a value instead of throwing, so the loops
// below can leave in an orderly way when stop closes their socket.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string md5_hex(std::string_view text) { return model_md5_hex(text); }

// Removes every leading slash: "//a.json" becomes "a.json". A name made of slashes alone becomes
// empty, which both write commands refuse as no file.
std::string strip_slashes(std::string name) {
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  return name;
}

// A value of another type counts as missing, so a number given as a file name is refused just like
// no name.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An output named by number (3), or by text: "3", "output3", "output-3".
std::optional<std::size_t> output_number(const Json& id) {
  if (id.is_number_unsigned()) return id.get<std::size_t>();
  if (!id.is_string()) return std::nullopt;
  std::string text = id.get<std::string>();
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The longer prefix has to be tested first: taking only "output" off "output-3" would leave
  // "-3", which the digit test below refuses. The prefix is looked for in the lowered copy and cut
  // from the original, which has the same length.
  if (lower.starts_with("output-")) {
    text.erase(0, 7);
  } else if (lower.starts_with("output")) {
    text.erase(0, 6);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(text));
}

// A controller's answer before it becomes an ack {id, status, detail?, data?}.
struct Answer {
  bool ok = true;
  std::string detail;
  std::optional<Json> data;
  // What the record names as the request's argument, when not its arguments.
  std::optional<std::string> noted{};

  static Answer done(std::optional<Json> data = std::nullopt) { return {true, {}, std::move(data)}; }
  static Answer refuse(std::string detail) { return {false, std::move(detail), std::nullopt}; }
};

// One staged upload between its begin and its end. Chunks collect in `received`, and next_seq is
// the one chunk number accepted next. The file reaches the model only when write_file_end finds
// size and hash right.
struct Transfer {
  std::string file;
  std::size_t size = 0;
  std::string md5;
  std::string received;
  std::size_t next_seq = 0;
};

}  // namespace

// Makes the model of a controller that stands alone. When the options bring a shared model this is
// not called, and the serial and motor setting of the options do not shape that model.
static std::shared_ptr<ControllerModel> own_model(const LanControllerOptions& o) {
  ControllerModelOptions m;
  m.serial = o.serial;
  m.firmware = "2.4.1";
  m.motor = o.has_motor;
  return std::make_shared<ControllerModel>(std::move(m));
}

// Held by shared_ptr in each coroutine, so it lives on after its LanController until the last of
// them has ended. Its members fall into groups by who may touch them: strand only, atomic, or
// under the mutex.
struct LanController::Impl : std::enable_shared_from_this<Impl> {
  // The acceptors and the UDP socket are built on the strand, so their handlers never run at the
  // same time. The model is made from the `options` member, as `o` has been moved from by then;
  // that works because `options` is declared earlier.
  Impl(asio::any_io_executor executor, LanControllerOptions o)
      : strand(asio::make_strand(executor)),
        options(std::move(o)),
        lane(strand),
        provisioning(strand),
        live(strand),
        started_at(Clock::now()),
        model(options.shared_model ? options.shared_model : own_model(options)) {
    // The last six digits of the millisecond clock: 1700000123456 gives "boot-123456". A later
    // restart adds an "r", so its id differs from this one even within the same millisecond.
    boot = "boot-" + std::to_string(unix_ms() % 1000000);
    model_boot = model->boot();
  }

  asio::strand<asio::any_io_executor> strand;
  const LanControllerOptions options;
  tcp::acceptor lane;
  tcp::acceptor provisioning;
  udp::socket live;
  // In the order TCP, UDP, provisioning, which the port getters rely on. All are 0 until start has
  // bound every socket.
  std::uint16_t ports[3] = {0, 0, 0};

  // Strand only.
  std::set<std::shared_ptr<tcp::socket>> open_sockets;
  // The highest counter accepted on each road. They belong to the controller, not to a connection,
  // so reconnecting does not make an old frame acceptable again; TCP and UDP count apart.
  std::uint64_t last_tcp_counter = 0;
  std::uint64_t last_udp_counter = 0;

  // One sequence for the acks and the status datagrams. It is atomic because acks are sealed on
  // the strand and statuses on the thread that calls send_status.
  std::atomic<std::uint64_t> device_counter{0};

  mutable std::mutex mutex;  // guards everything below
  LanFaults faults;
  std::vector<Request> requests;
  std::vector<Connection> connections;
  std::size_t open_now = 0;
  std::size_t open_max = 0;
  std::vector<Datagram> datagrams;
  std::vector<Refusal> refusals;
  std::vector<std::string> provision_lines;
  // The device model; the files are the firmware model's.
  std::map<std::string, Transfer> transfers;
  // Numbers the uploads "x1", "x2" and so on; an id is not handed out twice, even after its upload
  // ended.
  std::size_t next_xfer = 1;
  std::set<std::size_t> outputs_on;
  bool show_running = false;
  // The number of the trigger that runs, or -1 for none.
  int trigger = -1;
  bool ambient = false;
  std::vector<Json> trips;  // one fault object per output that tripped since boot
  // Goes up by one with each trip_output and each reset_fault_counts. A restart empties the trips
  // but leaves this number as it is.
  std::uint64_t fault_seq = 0;
  std::string boot;
  Clock::time_point started_at;
  // The firmware model's boot the LAN side last followed: a restart by another
  // road (a Bluetooth REBOOT) restarts the LAN side too, as the one firmware it is.
  std::string model_boot;
  const std::shared_ptr<ControllerModel> model;
  // After the model: an update still running ends before the model goes.
  FirmwareOta ota{model, options.ota};
  // Last: it is destroyed first, so a download that is still storing its file
  // finishes while everything it stores into exists.
  MediaDownloads downloads{[this](const std::string& path, std::string content) { model->store_file(path, std::move(content)); },
                           [this] { return free_bytes(); },
                           MediaDownloadOptions{.source_address = options.bind_address}};

  // Asked anew for each frame, so a key that key_source changes applies from the next frame on.
  lc::Key key() const { return options.key_source ? options.key_source() : options.key; }

  std::uint64_t up_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count());
  }

  // Under `mutex`: a command of the firmware model, by its Bluetooth name,
  // with its JSON answer.
  std::optional<Json> ask_model(std::string name, const Json& args) {
    auto reply = model->handle({std::move(name), args.dump(), Road::lan, false});
    if (!reply.ok) return std::nullopt;
    // Parsed without exceptions. A command that succeeded with an answer that is not JSON gives an
    // empty object, so callers can still tell it from a refusal, which gives nothing.
    auto parsed = Json::parse(reply.text, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }
  void stop_everything() {
    show_running = false;
    trigger = -1;
    ambient = false;
    outputs_on.clear();
    ask_model("MOTOR_CONTROL", Json{{"action", "stop"}});
  }
  // Under `mutex`: what ran on the LAN side stands no more once the firmware restarted by another road.
  void follow_restart() {
    const std::string now = model->boot();
    // The restart is noticed only when report or get_output_amperage next runs, not at the moment
    // it happens. While the model's boot id is unchanged this does nothing.
    if (now == model_boot) return;
    model_boot = now;
    show_running = false;
    trigger = -1;
    ambient = false;
    outputs_on.clear();
    trips.clear();
    boot = "boot-" + std::to_string(unix_ms() % 1000000) + "r";
    started_at = Clock::now();
  }
  Json report() {
    // Comes first, so that boot id, uptime, show and trips below all belong to the same run of the
    // firmware.
    follow_restart();
    Json show = Json::object();
    show["running"] = show_running;
    show["trigger"] = trigger;
    show["ambient"] = ambient;
    // A show started by run_show after a stop has trigger -1 and so reports false here; after
    // run_trigger with 4 it reports true.
    show["trigger_audio"] = show_running && trigger >= 0;
    Json out = Json::object();
    out["boot"] = boot;
    if (model->reports_uptime()) out["up"] = up_ms();
    out["fault_seq"] = fault_seq;
    out["show"] = std::move(show);
    out["faults"] = trips;
    return out;
  }
  // The model's figures, in kibibytes as the firmware reports its volumes.
  Json storage() { return ask_model("GET_STORAGE", Json::object()).value_or(Json::object()); }
  std::size_t free_bytes() {
    const Json spiffs = storage().value("spiffs", Json::object());
    // Kibibytes become bytes: 100 gives 102400. A model that names no figure counts as having no
    // room at all.
    return spiffs.value("free_kb", std::size_t{0}) * 1024;
  }

  Answer handle(const std::string& command, const Json& args);
  Answer handle_staged(const std::string& command, const Json& args);
  Answer handle_motor(const std::string& command, const Json& args);

  std::optional<Bytes> answer_frame(ByteView frame, std::size_t connection);
  Bytes seal_reply(const Json& ack, const LanFaults& f);

  // Takes the mutex itself, so it must be called without it: std::mutex cannot be locked twice by
  // one thread. answer_frame therefore calls it before taking its own lock.
  void record_refusal(std::string channel, std::string reason) {
    std::lock_guard lock(mutex);
    refusals.push_back({std::move(channel), std::move(reason)});
  }
};

// A request's arguments as the record keeps them: without the file content a
// write carries, which the record has no use for.
static std::string recorded_argument(const Json& args) {
  if (!args.is_object()) return args.dump();
  Json kept = args;
  kept.erase("data");
  kept.erase("content");
  // An upload chunk keeps its xfer and seq but not its data. When nothing is left the record holds
  // an empty text rather than "{}".
  return kept.empty() ? std::string() : kept.dump();
}

// ---- commands ---------------------------------------------------------------

Answer LanController::Impl::handle(const std::string& command, const Json& args) {
  // Runs with the mutex held by answer_frame. The trailing underscore matters: "write_file" itself
  // must pass on to its own branch below, while begin, chunk, end and cancel go to handle_staged.
  if (command.starts_with("write_file_")) return handle_staged(command, args);
  if (command.starts_with("motor_") || command == "get_motor_status") return handle_motor(command, args);

  if (command == "set_output") {
    auto n = args.is_object() && args.contains("output") ? output_number(args["output"]) : std::nullopt;
    if (!n || *n < 1 || *n > options.outputs) return Answer::refuse("bad_output");
    // Only "on" or true as state, or true under "on", switches the output on; anything else, a
    // missing state included, switches it off. A number was found above, so args is known to be an
    // object, which value() needs.
    const bool on = args.value("state", Json()) == "on" || args.value("state", Json()) == true ||
                    args.value("on", Json()) == true;
    if (on) {
      outputs_on.insert(*n);
    } else {
      outputs_on.erase(*n);
    }
    // The firmware's outputs are one, whichever road switched them.
    (void)ask_model(on ? "OUTPUT_ON" : "OUTPUT_OFF", Json(*n));
    return Answer::done();
  }
  if (command == "read_file") {
    auto name = text_arg(args, "file");
    if (!name) return Answer::refuse("no file specified");
    auto read = ask_model("READ_FILE", Json{{"path", *name}});
    if (!read) return Answer::refuse("not_found");
    return Answer::done((*read)["content"]);
  }
  if (command == "write_file") {
    auto name = strip_slashes(text_arg(args, "file").value_or(""));
    if (name.empty()) return Answer::refuse("no file specified");
    // Missing content writes an empty file; only a missing name is refused.
    std::string content = text_arg(args, "content").value_or("");
    auto written = ask_model("WRITE_FILE", Json{{"path", name}, {"content", std::move(content)}});
    if (!written) return Answer::refuse("write_failed");
    return Answer::done(Json{{"size", (*written)["bytes"]}, {"md5", (*written)["md5"]}});
  }
  if (command == "list_files") {
    auto listed = ask_model("LIST_FILES", Json{{"storage", args.value("storage", "SPIFFS")},
                                               {"path", args.value("path", "/")}});
    if (!listed) return Answer::refuse("not_found");
    return Answer::done(std::move(*listed));
  }
  if (command == "delete_file" || command == "delete_media") {
    auto name = text_arg(args, "file");
    if (!name) return Answer::refuse("no file specified");
    // Deleting what is not there is no error on this road.
    (void)ask_model(command == "delete_file" ? "DELETE_FILE" : "DELETE_MEDIA", Json{{"path", *name}});
    return Answer::done();
  }
  if (command == "get_storage") return Answer::done(storage());
  if (command == "get_build_info") {
    auto info = ask_model("GET_BUILD_INFO", Json::object()).value_or(Json::object());
    // Replaces the model's whole caps object by this one entry. The motor counts as present when
    // either the options or the model say so.
    info["caps"] = {{"motor", options.has_motor || info.value("/caps/motor"_json_pointer, false)}};
    return Answer::done(std::move(info));
  }
  if (command == "get_diagnostics") {
    return Answer::done(Json{{"wifi_rssi", -52}, {"uptime_s", up_ms() / 1000}, {"heap_free", 214400}});
  }
  if (command == "request_telemetry") return Answer::done(report());
  if (command == "get_output_amperage") {
    follow_restart();
    // The same reading the Bluetooth road gives: what each output draws now.
    constexpr double kOnAmps = 0.42;
    Json amperage = Json::array();
    Json per_output = Json::array();
    // The same reading goes out in two forms. With three outputs and only the first on, amperage
    // is [0.42, 0, 0] by position, while outputs pairs each figure with its number, counted from
    // 1.
    for (std::size_t n = 1; n <= options.outputs; ++n) {
      const double amps = outputs_on.contains(n) ? kOnAmps : 0.0;
      amperage.push_back(amps);
      per_output.push_back(Json{{"id", n}, {"amps", amps}});
    }
    Json data = Json::object();
    data["amperage"] = std::move(amperage);
    data["outputs"] = std::move(per_output);
    data["faults"] = trips;
    data["fault_seq"] = fault_seq;
    data["boot"] = boot;
    if (model->reports_uptime()) data["up"] = up_ms();
    return Answer::done(std::move(data));
  }
  if (command == "run_trigger") {
    // The number is taken from "trigger", else "input", else "n", and is 0 when none is given:
    // {"n":4} runs trigger 4. A negative number or a text is refused.
    const Json t = args.is_object() ? args.value("trigger", args.value("input", args.value("n", Json(0)))) : Json(0);
    if (!t.is_number_unsigned()) return Answer::refuse("bad trigger input: " + t.dump());
    show_running = true;
    trigger = t.get<int>();
    return Answer::done();
  }
  if (command == "run_show") {
    show_running = true;
    ambient = true;
    return Answer::done();
  }
  if (command == "stop_show" || command == "stop_all") {
    stop_everything();
    return Answer::done();
  }
  if (command == "reboot") {
    stop_everything();
    trips.clear();
    // The new id and the fresh start time are what make the restart visible in a report. The
    // connection stays open and still gets its ack.
    boot = "boot-" + std::to_string(unix_ms() % 1000000) + "r";
    started_at = Clock::now();
    return Answer::done();
  }
  if (command == "audio_control") {
    if (args.value("action", "") == "stop") ambient = false;
    return Answer::done();
  }
  if (command == "ack_faults" || command == "clear_fault") {
    // Acknowledging keeps the entries and their counts and only marks them inactive;
    // reset_fault_counts is what removes them.
    for (auto& trip : trips) trip["active"] = false;
    return Answer::done();
  }
  if (command == "reset_fault_counts") {
    trips.clear();
    ++fault_seq;
    return Answer::done();
  }
  if (command == "play_audio") {
    // The firmware's own player, as over Bluetooth: the file must be on the storage named.
    auto file = text_arg(args, "file");
    if (!file) return Answer::refuse("no file specified");
    Json play = {{"path", *file}};
    if (auto storage = text_arg(args, "storage")) play["storage"] = *storage;
    // Asked directly rather than through ask_model, which drops the text of a refusal: here that
    // text becomes the ack's detail.
    auto reply = model->handle({"PLAY_AUDIO", play.dump(), Road::lan, false});
    if (!reply.ok) return Answer::refuse(reply.text);
    return Answer::done();
  }
  if (command == "identify" || command == "set_led") return Answer::done();
  if (command == "download_status") return Answer::done(downloads.status());
  if (command == "download_file") {
    // Success means only that the download began; how it goes on is read through download_status.
    if (auto refusal = downloads.start(args)) return Answer::refuse(*refusal);
    return Answer::done();
  }
  if (command == "ota_status") {
    // With this fault the answer is a fixed running update, whatever the real one is doing.
    if (faults.ota_stays_active) return Answer::done(Json{{"active", true}, {"state", "writing"}, {"pct", 42}});
    return Answer::done(ota.status());
  }
  if (command == "ota_begin_url") {
    if (auto refusal = ota.start(args)) return Answer::refuse(*refusal);
    return Answer::done(Json{{"status", "downloading"}});
  }
  return Answer::refuse("unknown_command");
}

// Carries a file over in pieces, with the mutex held by the caller: begin hands out an id, each
// chunk must bring the next number starting from 0, and end checks the whole before the model
// stores it. Cancel forgets the upload.
Answer LanController::Impl::handle_staged(const std::string& command, const Json& args) {
  const auto xfer = text_arg(args, "xfer");
  if (command == "write_file_begin") {
    auto name = strip_slashes(text_arg(args, "file").value_or(""));
    if (name.empty()) return Answer::refuse("no file specified");
    if (!args.contains("size") || !args["size"].is_number_unsigned()) return Answer::refuse("bad_size");
    Transfer t;
    t.file = name;
    t.size = args["size"].get<std::size_t>();
    t.md5 = text_arg(args, "md5").value_or("");
    const std::string id = "x" + std::to_string(next_xfer++);
    transfers[id] = std::move(t);
    Json data = Json::object();
    if (!faults.begin_without_xfer) data["xfer"] = id;
    if (faults.chunk_max) data["chunk_max"] = *faults.chunk_max;
    return Answer::done(std::move(data));
  }
  // Begin is dealt with above because it has no id yet. Checking contains first also keeps the
  // subscript below from creating an empty upload for an unknown id.
  if (!xfer || !transfers.contains(*xfer)) return Answer::refuse("unknown_xfer");
  Transfer& t = transfers[*xfer];
  if (command == "write_file_chunk") {
    const Json seq = args.value("seq", Json());
    // A repeated or skipped chunk is refused without touching the upload, so the expected number
    // can still follow.
    if (!seq.is_number_unsigned() || seq.get<std::size_t>() != t.next_seq) return Answer::refuse("bad_seq");
    // next_seq does not move, so sending the same chunk again meets the same refusal while the
    // fault is set.
    if (faults.reject_chunk && *faults.reject_chunk == t.next_seq) return Answer::refuse("flash_write_failed");
    t.received += text_arg(args, "data").value_or("");
    ++t.next_seq;
    // The surplus stays in the buffer: with a size of 10 and two chunks of 6 bytes it holds 12,
    // and write_file_end then answers size_mismatch.
    if (t.received.size() > t.size) return Answer::refuse("too_much_data");
    return Answer::done();
  }
  if (command == "write_file_end") {
    // Moved out before the erase, which would leave `t` dangling. The id is used up even when a
    // check below fails, so the application has to begin again.
    Transfer done = std::move(t);
    transfers.erase(*xfer);
    if (done.received.size() != done.size) return Answer::refuse("size_mismatch");
    const std::string md5 = md5_hex(done.received);
    if (!done.md5.empty() && md5 != done.md5) return Answer::refuse("md5_mismatch");
    model->store_file(done.file, std::move(done.received));
    Json data = Json::object();
    data["size"] = done.size;
    // This fault changes only the reported hash; the stored file is the one received.
    data["md5"] = faults.report_other_md5 ? md5_hex("something else") : md5;
    auto answer = Answer::done(std::move(data));
    // The request itself names only the upload's id, so the record is given the file name instead.
    answer.noted = done.file;
    return answer;
  }
  if (command == "write_file_cancel") {
    transfers.erase(*xfer);
    return Answer::done();
  }
  return Answer::refuse("unknown_command");
}

Answer LanController::Impl::handle_motor(const std::string& command, const Json& args) {
  // The LAN names of the firmware model's motor commands.
  static const std::map<std::string, std::string> kNames = {{"get_motor_status", "MOTOR_GET_STATUS"},
                                                            {"motor_control", "MOTOR_CONTROL"},
                                                            {"motor_amp", "MOTOR_SET_AMP_LIMIT"},
                                                            {"motor_pot_mode", "MOTOR_SET_POT_MODE"}};
  const auto name = kNames.find(command);
  // Catches a name that begins with "motor_" but stands for no command in the table.
  if (name == kNames.end()) return Answer::refuse("unknown_command");
  auto reply = model->handle({name->second, args.dump(), Road::lan, false});
  if (!reply.ok) return Answer::refuse(reply.text);
  // Only the status command carries data; of the other replies nothing but success is passed on.
  if (command != "get_motor_status") return Answer::done();
  return Answer::done(Json::parse(reply.text, nullptr, false));
}

// ---- frames -----------------------------------------------------------------

Bytes LanController::Impl::seal_reply(const Json& ack, const LanFaults& f) {
  lc::Key key = this->key();
  // Flipping the first key byte gives a properly built frame that the application's key does not
  // open.
  if (f.ack_with_other_key) key[0] ^= 0xFF;
  const std::string text = platform::json::dump_sorted(ack);
  auto frame = lc::seal_frame(key, lc::Direction::device_to_app,
                              lc::next_counter_at(device_counter, unix_ms()), as_bytes(text));
  if (!frame) return {};
  // Changed after sealing, in the first byte behind the header, so the frame still looks whole but
  // no longer matches its seal.
  if (f.tamper_ack && frame->size() > lc::kFrameHeaderSize) (*frame)[lc::kFrameHeaderSize] ^= 0x01;
  return std::move(*frame);
}

// The ack for one request frame, or nothing when the frame is refused.
std::optional<Bytes> LanController::Impl::answer_frame(ByteView frame, std::size_t connection) {
  auto plaintext = lc::open_frame(key(), lc::Direction::app_to_device, frame);
  if (!plaintext) {
    record_refusal("tcp", plaintext.error());
    return std::nullopt;
  }
  const std::uint64_t counter = lc::frame_counter(frame);
  // Counters must strictly rise: after 7, both 7 and 5 are refused and 9 is taken. The test
  // follows open_frame, so a frame that did not open cannot move the mark. A refusal here makes
  // serve_lane close the connection.
  if (counter <= last_tcp_counter) {
    record_refusal("tcp", "replay");
    return std::nullopt;
  }
  last_tcp_counter = counter;

  Json ack = Json::object();
  Json request;
  try {
    request = Json::parse(plaintext->begin(), plaintext->end());
  } catch (const Json::exception&) {
    // Text that is not JSON becomes null and falls to the bad_request answer below. The frame did
    // open, so the sender gets an ack, though one without an id, and nothing is added to the
    // requests.
    request = nullptr;
  }
  // Held until the reply is sealed: handle and the helpers it calls count on it, and the faults
  // cannot change halfway through one request.
  std::lock_guard lock(mutex);
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
    ack["status"] = "error";
    ack["detail"] = "bad_request";
    return seal_reply(ack, faults);
  }
  Request r;
  r.command = request["command"].get<std::string>();
  r.args = request.value("args", Json::object());
  r.id = request.value("id", "");
  r.counter = counter;
  r.connection = connection;
  // Recorded before it is carried out, so refused commands appear in the record too.
  requests.push_back(r);

  Answer answer = handle(r.command, r.args);
  model->note(Road::lan, r.command, answer.noted ? *answer.noted : recorded_argument(r.args), answer.ok);
  // Without the fault the ack repeats the request's id. A fault of JSON null leaves the id out
  // altogether, and any other value is sent in its place.
  if (!faults.ack_id) {
    ack["id"] = r.id;
  } else if (!faults.ack_id->is_null()) {
    ack["id"] = *faults.ack_id;
  }
  ack["status"] = answer.ok ? "ok" : "error";
  if (!answer.ok) ack["detail"] = answer.detail;
  if (answer.data) ack["data"] = *answer.data;
  return seal_reply(ack, faults);
}

// ---- serving ----------------------------------------------------------------

namespace {

using ImplPtr = std::shared_ptr<LanController::Impl>;

// The application's web view starts processes of its own, which would inherit
// every socket open at that moment: a listener a child holds stays bound after
// the controller closed it (a controller moved to an address another just left
// finds it taken, and connections queue there unanswered), and a connection a
// child holds is never seen to close.
template <class Socket>
void keep_from_children(Socket& socket) {
  const int fd = socket.native_handle();
  // The flags are read first so that adding close-on-exec keeps those already set.
  if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Serves one connection, strictly one frame after another. A read error, a refused frame, the
// closing fault or a failed write leaves the loop, and each way out passes through the clean-up at
// the end.
asio::awaitable<void> serve_lane(ImplPtr self, std::shared_ptr<tcp::socket> socket) {
  std::size_t index;
  {
    std::lock_guard lock(self->mutex);
    // Entries are only ever added to this list, so the index still finds this connection when its
    // closing time is entered.
    index = self->connections.size();
    self->connections.push_back({Clock::now(), std::nullopt});
    self->open_max = std::max(self->open_max, ++self->open_now);
  }
  // Lets stop reach the socket: closing it makes the pending read fail, which ends this coroutine.
  self->open_sockets.insert(socket);
  for (;;) {
    auto received = co_await lc::wire::read_message(*socket);
    if (received.error) break;
    std::size_t recorded;
    {
      std::lock_guard lock(self->mutex);
      // A bad_request ack adds no entry. Comparing the count afterwards keeps the silent_on test
      // from judging such a frame by the command of an earlier request.
      recorded = self->requests.size();
    }
    auto reply = self->answer_frame(received.body, index);
    // Called without the mutex, so the hook may use the controller's own getters. It also runs for
    // a frame that was refused.
    if (self->options.after_request) self->options.after_request();
    if (!reply) break;
    LanFaults f;
    bool keep_silent = false;
    {
      std::lock_guard lock(self->mutex);
      f = self->faults;
      // The request just recorded is this one: nothing runs on the strand between.
      keep_silent = f.silent_on && self->requests.size() > recorded && self->requests.back().command == *f.silent_on;
    }
    // The command has been carried out by now; only its ack is lost. With the silent faults below
    // the connection stays open and the next frame is read.
    if (f.close_without_ack) break;
    if (f.silent || keep_silent) continue;
    if (f.ack_delay > Clock::duration::zero()) {
      // Waits in this coroutine alone, so the strand stays free for the other sockets.
      asio::steady_timer timer(self->strand, f.ack_delay);
      auto [error] = co_await timer.async_wait(kTuple);
      if (error) break;
    }
    if (co_await lc::wire::write_message(*socket, *reply)) break;
  }
  std::error_code ignored;
  socket->close(ignored);
  self->open_sockets.erase(socket);
  std::lock_guard lock(self->mutex);
  self->connections[index].closed = Clock::now();
  --self->open_now;
}

asio::awaitable<void> accept_lane(ImplPtr self) {
  for (;;) {
    auto [error, socket] = co_await self->lane.async_accept(kTuple);
    if (error) co_return;
    keep_from_children(socket);
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    if (self->options.one_connection_at_a_time) {
      // Awaited here, so the next connection is not accepted until this one has closed; it waits
      // in the listen queue. Otherwise each connection gets a coroutine of its own.
      co_await serve_lane(self, std::move(connection));
      continue;
    }
    asio::co_spawn(self->strand, serve_lane(self, std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> serve_provisioning(ImplPtr self, std::shared_ptr<tcp::socket> socket) {
  self->open_sockets.insert(socket);
  std::string buffer;
  auto [error, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), '\n', kTuple);
  if (!error) {
    // The count n includes the line feed, which is cut off: for "{}" and a line feed n is 3 and
    // the line is "{}". Anything behind the line feed is ignored.
    const std::string line = buffer.substr(0, n - 1);
    LanFaults f;
    {
      std::lock_guard lock(self->mutex);
      self->provision_lines.push_back(line);
      // Copied out, because the lock must not be held across the awaits below.
      f = self->faults;
    }
    Json reply = Json::object();
    try {
      Json fields = Json::parse(line);
      // Any JSON object is accepted; its fields are recorded with the line but not checked.
      if (fields.is_object()) {
        reply["status"] = "ok";
        reply["serial"] = self->options.serial;
      } else {
        reply["status"] = "error";
        reply["detail"] = "expected an object";
      }
    } catch (const Json::exception&) {
      reply["status"] = "error";
      reply["detail"] = "bad json";
    }
    if (f.provision_silent) {
      // Hold the connection until the other side gives up.
      char byte;
      (void)co_await socket->async_read_some(asio::buffer(&byte, 1), kTuple);
    } else if (!f.provision_close) {
      std::string text = f.provision_reply ? *f.provision_reply : platform::json::dump_sorted(reply);
      // Without the line feed the connection is closed right after the text, so the close is the
      // only mark of the reply's end.
      if (!f.provision_no_line_feed) text += "\n";
      (void)co_await asio::async_write(*socket, asio::buffer(text), kTuple);
      if (!f.provision_no_line_feed) {
        // Stay open after the reply: the application must not wait for the close.
        char byte;
        (void)co_await socket->async_read_some(asio::buffer(&byte, 1), kTuple);
      }
    }
  }
  std::error_code ignored;
  socket->close(ignored);
  self->open_sockets.erase(socket);
}

asio::awaitable<void> accept_provisioning(ImplPtr self) {
  for (;;) {
    auto [error, socket] = co_await self->provisioning.async_accept(kTuple);
    if (error) co_return;
    keep_from_children(socket);
    asio::co_spawn(self->strand, serve_provisioning(self, std::make_shared<tcp::socket>(std::move(socket))),
                   asio::detached);
  }
}

asio::awaitable<void> receive_live(ImplPtr self) {
  std::array<std::uint8_t, 2048> buffer;
  udp::endpoint sender;
  for (;;) {
    auto [error, n] = co_await self->live.async_receive_from(asio::buffer(buffer), sender, kTuple);
    // Only a closed or cancelled socket ends the loop. Any other receive error concerns one
    // datagram and is passed over.
    if (error == asio::error::operation_aborted || !self->live.is_open()) co_return;
    if (error) continue;
    const ByteView frame(buffer.data(), n);
    auto plaintext = lc::open_frame(self->key(), lc::Direction::app_to_device, frame);
    if (!plaintext) {
      self->record_refusal("udp", plaintext.error());
      continue;
    }
    const std::uint64_t counter = lc::frame_counter(frame);
    if (counter <= self->last_udp_counter) {
      self->record_refusal("udp", "replay");
      continue;
    }
    // Moved on before the payload is looked at, so a datagram with unusable content has still used
    // up its counter.
    self->last_udp_counter = counter;
    Json payload;
    try {
      payload = Json::parse(plaintext->begin(), plaintext->end());
    } catch (const Json::exception&) {
      continue;
    }
    if (!payload.is_object() || !payload.contains("o") || !payload["o"].is_string()) continue;
    LanController::Datagram d;
    d.output = payload["o"].get<std::string>();
    // A payload {"o":"output3","s":1} switches output 3 on; any other number in "s", or none,
    // switches it off.
    d.on = payload.value("s", 0) == 1;
    d.counter = counter;
    d.at = Clock::now();
    // In the firmware's record too, so a test of the whole application sees
    // every datagram its outputs got.
    self->model->note(Road::lan, "LIVE_OUTPUT", d.output + (d.on ? " on" : " off"));
    {
      std::lock_guard lock(self->mutex);
      // A name that yields no output number switches nothing but is still listed among the
      // datagrams.
      if (auto number = output_number(d.output)) {
        if (d.on) {
          self->outputs_on.insert(*number);
        } else {
          self->outputs_on.erase(*number);
        }
        // The firmware's outputs are one, whichever road switched them.
        (void)self->ask_model(d.on ? "OUTPUT_ON" : "OUTPUT_OFF", Json(*number));
      }
      self->datagrams.push_back(std::move(d));
    }
    if (self->options.after_request) self->options.after_request();
  }
}

template <class Socket, class Endpoint>
Status open_and_bind(Socket& socket, const Endpoint& endpoint, const char* what) {
  std::error_code error;
  socket.open(endpoint.protocol(), error);
  // Marked as soon as the socket exists, to keep the time in which a child process could inherit
  // it short.
  if (!error) keep_from_children(socket);
  // A controller started again at an address it (or another) listened on just
  // now takes it back, as firmware rebinding after a restart does, whatever
  // connections there still wait out their close.
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    // Set before the bind, where it takes effect, and only for the TCP acceptors: a UDP port that
    // is already taken remains an error.
    if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) socket.bind(endpoint, error);
  if (error) return fail(std::string("simulated controller: ") + what + " bind failed: " + error.message());
  return {};
}

}  // namespace

LanController::LanController(asio::any_io_executor executor, LanControllerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

LanController::~LanController() { stop(); }

Status LanController::start() {
  auto& s = *impl_;
  std::error_code error;
  const auto address = asio::ip::make_address(s.options.bind_address, error);
  if (error) return fail("simulated controller: bad bind address " + s.options.bind_address);
  if (auto ok = open_and_bind(s.lane, tcp::endpoint(address, s.options.tcp_port), "TCP"); !ok) return ok;
  s.lane.listen(asio::socket_base::max_listen_connections, error);
  if (auto ok = open_and_bind(s.provisioning, tcp::endpoint(address, s.options.provision_port), "provisioning"); !ok)
    return ok;
  s.provisioning.listen(asio::socket_base::max_listen_connections, error);
  if (auto ok = open_and_bind(s.live, udp::endpoint(address, s.options.udp_port), "UDP"); !ok) return ok;
  // Each datagram also switches the firmware model's outputs and may save its
  // state: room for a burst, so a slow (instrumented) run does not drop offs.
  s.live.set_option(asio::socket_base::receive_buffer_size(1 << 20), error);
  // Read back after binding, so that a port of 0 in the options shows the one the system chose.
  s.ports[0] = s.lane.local_endpoint().port();
  s.ports[1] = s.live.local_endpoint().port();
  s.ports[2] = s.provisioning.local_endpoint().port();
  // Each loop gets its own shared_ptr to the state, which keeps it alive until the loop has ended.
  asio::co_spawn(s.strand, accept_lane(impl_), asio::detached);
  asio::co_spawn(s.strand, accept_provisioning(impl_), asio::detached);
  asio::co_spawn(s.strand, receive_live(impl_), asio::detached);
  return {};
}

void LanController::stop() {
  // Shared with the posted task, since that task may still run and set the value after the wait
  // below has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The sockets are used on the strand, so they are closed there too. A caller on the strand
  // itself would hold this task back and wait out the full five seconds. Calling stop again only
  // closes what is already closed.
  asio::post(impl_->strand, [self = impl_, done] {
    std::error_code ignored;
    self->lane.close(ignored);
    self->provisioning.close(ignored);
    self->live.close(ignored);
    // The serving coroutines remove themselves from this set, but only once they resume on the
    // same strand, so it does not change during the loop.
    for (const auto& socket : self->open_sockets) socket->close(ignored);
    done->set_value();
  });
  // Bounded, so a runtime that is no longer running cannot hang the caller.
  finished.wait_for(std::chrono::seconds(5));
}

std::uint16_t LanController::tcp_port() const { return impl_->ports[0]; }
std::uint16_t LanController::udp_port() const { return impl_->ports[1]; }
std::uint16_t LanController::provision_port() const { return impl_->ports[2]; }

void LanController::set_faults(LanFaults faults) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole set, so a fault left out of the new one is switched off.
  impl_->faults = std::move(faults);
}

void LanController::trip_output(std::size_t output, std::string code, double measured, double threshold, bool active) {
  std::lock_guard lock(impl_->mutex);
  auto& s = *impl_;
  auto it = std::find_if(s.trips.begin(), s.trips.end(), [&](const Json& t) { return t["id"] == output; });
  // Each output has one entry. Its first trip counts 1, and a later one replaces the entry with
  // the new figures and a count one higher.
  const std::uint64_t count = it == s.trips.end() ? 1 : (*it)["count"].get<std::uint64_t>() + 1;
  Json trip = {{"id", output}, {"code", std::move(code)}, {"measured", measured}, {"threshold", threshold},
               {"at", s.up_ms()},  {"count", count},          {"active", active}};
  if (it == s.trips.end()) {
    s.trips.push_back(std::move(trip));
  } else {
    *it = std::move(trip);
  }
  // An active trip also takes the output off the list of those switched on; an inactive one leaves
  // it there.
  if (active) s.outputs_on.erase(output);
  ++s.fault_seq;
}

std::string LanController::status_report() const {
  std::lock_guard lock(impl_->mutex);
  return platform::json::dump_sorted(impl_->report());
}

Result<Bytes> LanController::send_status(const std::string& host, std::uint16_t port,
                                         std::optional<std::string> payload) {
  // status_report locks and releases the mutex on its own, so nothing is held while the datagram
  // is sealed and sent. A given payload goes out as it is, without being checked.
  const std::string text = payload ? std::move(*payload) : status_report();
  auto frame = lc::seal_frame(impl_->key(), lc::Direction::device_to_app,
                              lc::next_counter_at(impl_->device_counter, unix_ms()), as_bytes(text));
  if (!frame) return fail(std::move(frame.error()));
  if (auto sent = send_raw(host, port, *frame); !sent) return fail(std::move(sent.error()));
  // Hands back the sealed bytes, which send_raw can send once more unchanged.
  return frame;
}

Status LanController::send_raw(const std::string& host, std::uint16_t port, ByteView datagram) const {
  std::error_code error;
  const auto target = asio::ip::make_address(host, error);
  if (error) return fail("simulated controller: bad address " + host);
  const auto local = asio::ip::make_address(impl_->options.bind_address, error);
  if (error) return fail("simulated controller: bad bind address");
  // Sends synchronously on the caller's thread with a context of its own, so it needs neither the
  // strand nor a started controller.
  asio::io_context context;
  udp::socket socket(context);
  // Bound to the controller's address with port 0, so the datagram comes from the right address
  // but from a port the system picks.
  if (auto ok = open_and_bind(socket, udp::endpoint(local, 0), "status"); !ok) return ok;
  socket.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(target, port), 0, error);
  if (error) return fail("simulated controller: status send failed: " + error.message());
  return {};
}

std::vector<LanController::Request> LanController::requests() const {
  // This and the getters below answer copies made under the lock, so a caller can look through
  // them while the controller goes on serving.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
std::vector<LanController::Connection> LanController::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
std::size_t LanController::max_open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_max;
}
std::vector<LanController::Datagram> LanController::datagrams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->datagrams;
}
std::vector<LanController::Refusal> LanController::refusals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refusals;
}
std::vector<std::string> LanController::provision_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->provision_lines;
}
std::map<std::string, std::string> LanController::files() const {
  std::map<std::string, std::string> named;
  // The model's paths begin with a slash, which is dropped: "/show.json" is listed as "show.json".
  for (auto& [path, content] : impl_->model->files()) named[path.substr(1)] = std::move(content);
  return named;
}

const std::shared_ptr<ControllerModel>& LanController::model() const { return impl_->model; }
std::set<std::size_t> LanController::outputs_on() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->outputs_on;
}

}  // namespace zelvo::devsim
