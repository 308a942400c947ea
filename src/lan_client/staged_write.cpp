/*
 * Uploads a text file to a controller as a begin request, numbered chunks and an end request, each
 * waiting for its acknowledgement. The key and the MD5 are worked out first, then the endpoint's
 * lane is taken and kept through the transfer, any cancel and a final pause. A shared progress
 * record carries the transfer id and the acknowledged chunks out of the transfer, so that the log
 * line and the cancel know how far it got. Before each chunk and before the end request, the
 * connection is lent to urgent commands waiting for the lane.
 */
#include "lan_client/staged_write.hpp"

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>

#include "lan_client/internal.hpp"
#include "lan_client/keys.hpp"
#include "lan_client/round_trip.hpp"
#include "lan_client/wire.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/timeout.hpp"

namespace zelvo::lan_client {
namespace {

namespace log = platform::log;
using Json = nlohmann::json;
using wire::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTag = "lan";

// UTF-8 continuation bytes have 10 as their top two bits: 0xA9 masks to 0x80 and matches, while
// the lead byte 0xC3 masks to 0xC0 and does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What the report and the cancel need to know of how far a transfer got.
struct Progress {
  // Set once the controller has named the transfer; while it is empty there is nothing to cancel.
  std::optional<std::string> xfer;
  // Also gives the number of the next chunk, so it must grow only after an acknowledgement.
  std::size_t chunks_acked = 0;
};

asio::awaitable<Status> connect_within(tcp::socket& socket, const std::string& ip, std::uint16_t port,
                                       Duration limit) {
  auto connected = co_await wire::within(limit, wire::connect(socket, ip, port));
  if (!connected) co_return fail("TCP :" + std::to_string(port) + " connect timed out");
  // Two layers of result: the outer one is empty when the limit passed, the inner one is the
  // connect's error code, which tests true on failure.
  if (*connected) co_return fail("TCP :" + std::to_string(port) + " connect failed: " + wire::io_error_text(*connected));
  co_return Status{};
}

// Lets the urgent commands waiting through, on this connection. One that failed
// on it has left it closed: its text is what the transfer fails with next.
asio::awaitable<std::optional<std::string>> let_urgent_through(Lane& lane, Lane::Guard& held,
                                                               const std::shared_ptr<LentConnection>& connection) {
  co_await lane.step_aside(held, connection);
  co_return connection->failure();
}

// Runs begin, chunks and end in order and stops at the first failure, leaving the cancel to its
// caller. The reference parameters live in write_staged's frame, which awaits this coroutine to
// its end, so it must not be detached.
asio::awaitable<Result<Json>> transfer(const std::shared_ptr<LentConnection>& connection, const Key& key,
                                       const std::string& ip, std::uint16_t port, const std::string& file,
                                       const std::string& content, const std::string& md5, const Limits& limits,
                                       Progress& progress, Lane& lane, Lane::Guard& held) {
  tcp::socket& socket = connection->socket();
  if (auto connected = co_await connect_within(socket, ip, port, limits.staged_connect); !connected)
    co_return fail(std::move(connected.error()));
  std::error_code ignored;
  // Each request waits for its acknowledgement, so small segments should leave at once and not be
  // held back for more data. A refusal costs only speed and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  // Built member by member: g++ 12 miscompiles brace-initialised JSON in coroutines.
  Json begin_args = Json::object();
  begin_args["encoding"] = "utf8";
  begin_args["file"] = file;
  begin_args["md5"] = md5;
  begin_args["size"] = content.size();
  auto begin = co_await staged_round_trip(socket, key, "write_file_begin", std::move(begin_args),
                                          limits.staged_round_trip);
  if (!begin) co_return fail(std::move(begin.error()));
  Json data = begin->contains("data") ? (*begin)["data"] : Json();
  if (!data.is_object() || !data.contains("xfer") || !data["xfer"].is_string())
    co_return fail("write_file_begin ack carried no xfer id");
  const std::string xfer = data["xfer"].get<std::string>();
  // Recorded before the first chunk, so that any later failure, a differing MD5 included, leads to
  // a cancel.
  progress.xfer = xfer;
  const std::size_t chunk_size = chunk_size_for(data);
  // Rounds up and serves only the failure text: 2500 bytes at 1024 give 3523 / 1024 = 3. Chunks
  // cut back to a character boundary can make the real count larger. The division needs a size
  // above zero, which chunk_size_for keeps to.
  const std::size_t total = (content.size() + chunk_size - 1) / chunk_size;

  std::size_t offset = 0;
  std::size_t seq = 0;
  // Empty content skips the loop, so the end request directly follows the begin.
  while (offset < content.size()) {
    const std::size_t end = chunk_end(content, offset, chunk_size);
    Json chunk_args = Json::object();
    chunk_args["data"] = content.substr(offset, end - offset);
    chunk_args["seq"] = seq;
    chunk_args["xfer"] = xfer;
    // An urgent command (an off) waiting for the lane goes between two chunks:
    // a prop must not stay on for the rest of a long upload.
    Result<Json> chunk = fail("");
    // When a lent exchange has failed, the connection is closed and the chunk is not sent; the
    // failure still gets the chunk's number below.
    if (auto failed = co_await let_urgent_through(lane, held, connection)) {
      chunk = fail(std::move(*failed));
    } else {
      chunk = co_await staged_round_trip(socket, key, "write_file_chunk", std::move(chunk_args),
                                         limits.staged_round_trip);
    }
    if (!chunk)
      co_return fail("chunk " + std::to_string(seq) + " of " + std::to_string(total) + ": " + chunk.error());
    // Chunks count from 0, so the number acknowledged so far is also the next number to send:
    // after chunk 0 is acknowledged, both are 1.
    seq = ++progress.chunks_acked;
    offset = end;
  }

  Json end_args = Json::object();
  end_args["xfer"] = xfer;
  if (auto failed = co_await let_urgent_through(lane, held, connection)) co_return fail(std::move(*failed));
  auto end = co_await staged_round_trip(socket, key, "write_file_end", std::move(end_args), limits.staged_round_trip);
  if (!end) co_return fail(std::move(end.error()));
  Json result = end->contains("data") ? (*end)["data"] : Json();
  if (result.is_object()) {
    // A missing, empty or non-text MD5 is accepted without a comparison. Only the reported digest
    // is lowered, so the match relies on hex_encode giving lower-case digits.
    if (auto it = result.find("md5"); it != result.end() && it->is_string() && !it->get<std::string>().empty()) {
      const std::string reported = lower_ascii(it->get<std::string>());
      if (reported != md5)
        co_return fail("device stored a different file: sent md5 " + md5 + ", device reports " + reported);
    }
  }
  co_return result;
}

// Opens a connection of its own, since the transfer's is closed by now and may have failed midway.
// The caller still holds the lane, and neither a failed connect nor a refused cancel changes the
// error it reports.
asio::awaitable<void> cancel_transfer(const Key& key, const std::string& ip, std::uint16_t port,
                                      const std::string& xfer, const Limits& limits) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto connected = co_await connect_within(socket, ip, port, limits.cancel_connect); connected) {
    // Best effort: the transfer has already failed with its own text.
    Json cancel_args = Json::object();
    cancel_args["xfer"] = xfer;
    (void)co_await staged_round_trip(socket, key, "write_file_cancel", std::move(cancel_args),
                                     limits.staged_round_trip);
  }
  std::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<Result<Json>> write_staged(std::string ip, std::optional<std::uint16_t> tcp_port, std::string key_b64,
                                           std::string file, std::string content, Limits limits,
                                           LaneRegistry& lanes) {
  // A bad key is answered before the lane is asked for, so it neither waits for other work nor
  // delays it.
  auto key = decode_key(key_b64);
  if (!key) co_return fail(std::move(key.error()));
  const std::uint16_t port = tcp_port.value_or(DEFAULT_TCP_PORT);
  const std::string lane = lane_text(ip, port);
  auto digest = platform::crypto::md5(as_bytes(content));
  if (!digest) co_return fail(std::move(digest.error()));
  const std::string md5 = platform::encoding::hex_encode(*digest);

  // The clock starts before the lane is requested, so the total includes the wait, which is also
  // measured by itself.
  const auto start = Clock::now();
  auto lane_lock = lanes.lock_for(lane);
  auto held = co_await lane_lock->lock();
  const long long lane_wait = ms_since(start);

  Progress progress;
  // Only a placeholder until the transfer's result replaces it.
  Result<Json> outcome = fail("");
  {
    // Shared with the urgent commands it is lent to.
    auto connection = std::make_shared<LentConnection>(co_await asio::this_coro::executor);
    outcome = co_await transfer(connection, *key, ip, port, file, content, md5, limits, progress, *lane_lock, held);
    std::error_code ignored;
    connection->socket().close(ignored);
  }

  const long long total_ms = ms_since(start);
  const std::string size = std::to_string(content.size());
  const std::string chunks = std::to_string(progress.chunks_acked);
  if (outcome) {
    // The 2 stands for the begin and end round trips, which also keeps the divisor above zero.
    // With 900 ms in total, 100 ms of lane wait and 6 chunks, this gives 800 / 8 = 100 ms.
    const long long per_trip = std::max(0LL, total_ms - lane_wait) / static_cast<long long>(progress.chunks_acked + 2);
    log::out(kTag, lane + " staged write '" + file + "' ok (" + size + " B, " + chunks + " chunks, " +
                       std::to_string(total_ms) + " ms total, " + std::to_string(lane_wait) + " ms lane wait, ~" +
                       std::to_string(per_trip) + " ms/trip, md5 " + md5 + ")");
  } else {
    log::err(kTag, lane + " staged write '" + file + "' (" + size + " B, " + chunks + " chunks, " +
                       std::to_string(total_ms) + " ms) failed: " + outcome.error());
    if (progress.xfer) co_await cancel_transfer(*key, ip, port, *progress.xfer, limits);
  }

  // Success and failure both pass through here, so the lane stays taken for lane_hold after the
  // last exchange, a cancel included, before the next holder gets it.
  co_await platform::runtime::sleep_for(limits.lane_hold);
  held.unlock();
  co_return outcome;
}

}  // namespace

// Takes the controller's chunk_max when it is a positive integer, capped at kMaxChunkSize: 512
// stays 512 and 4096 becomes 1400. Zero, a negative number, a fraction, text or no value gives
// 1024. The result is therefore never zero, which the chunk count and the loop in transfer depend
// on.
std::size_t chunk_size_for(const Json& begin_data) {
  if (begin_data.is_object()) {
    auto it = begin_data.find("chunk_max");
    if (it != begin_data.end() && it->is_number_integer()) {
      // A negative count arrives as number_integer, a large one as number_unsigned.
      if (it->is_number_unsigned()) {
        const auto named = it->get<std::uint64_t>();
        if (named != 0) return static_cast<std::size_t>(std::min<std::uint64_t>(named, kMaxChunkSize));
      } else if (const auto named = it->get<std::int64_t>(); named > 0) {
        return static_cast<std::size_t>(std::min<std::int64_t>(named, kMaxChunkSize));
      }
    }
  }
  return kDefaultChunkSize;
}

std::size_t chunk_end(std::string_view content, std::size_t offset, std::size_t chunk_size) {
  // With the bytes 61 C3 A9 and a chunk size of 2, the cut at 2 would fall on A9, so it moves back
  // to 1; the next chunk, from 1 to 3, holds the whole character.
  std::size_t end = std::min(offset + chunk_size, content.size());
  while (end < content.size() && end != 0 && is_continuation(content[end])) --end;
  // Stepping back reached the start, and an empty chunk would keep transfer's loop from ever
  // advancing. With the same bytes, offset 1 and size 1, the end moves forward to 3.
  if (end <= offset) {
    // A character longer than the chunk size: send it whole rather than nothing.
    end = offset + 1;
    while (end < content.size() && is_continuation(content[end])) ++end;
  }
  return end;
}

// The strand is needed because staged_round_trip must run on the one owning its socket. Lanes is
// held by reference and has to outlive the call.
asio::awaitable<Result<Json>> lan_write_file_staged(std::string ip, std::optional<std::uint16_t> tcp_port,
                                                    std::string key_b64, std::string file, std::string content,
                                                    Limits limits, LaneRegistry& lanes) {
  co_return co_await internal::on_own_strand(write_staged(std::move(ip), tcp_port, std::move(key_b64),
                                                          std::move(file), std::move(content), limits, lanes));
}

}  // namespace zelvo::lan_client
