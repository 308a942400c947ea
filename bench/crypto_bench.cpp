// Seal cost of our AES-256-GCM against OpenSSL's EVP interface called directly,
// both measured in the same run so the ratio does not depend on the machine.
//
//   channel      SecureChannel::seal, what every secure frame costs: counter,
//                nonce, a fresh frame, the seal under the channel's keyed context
//   context      AesGcmContext::seal_into: keyed once, nonce per message
//   keyed_once   the reference: one EVP context keyed once by hand, only the
//                nonce set per message, into a caller's buffer
//   ours         aes256_gcm_seal_into, the one-shot form (caller's buffer)
//   ours_bytes   aes256_gcm_seal, which returns a fresh vector
//   raw          the one-shot's EVP calls written out by hand: cipher fetched
//                once, one context keyed per message
//   raw_lookup   the textbook sequence with EVP_aes_256_gcm(), which makes
//                OpenSSL look the implementation up for every message
//
// Every message is 224 bytes (the channel's largest plaintext) with a 12-byte
// nonce and one byte of associated data.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "adoption/channel/secure_channel.hpp"
#include "platform/crypto/aes_gcm.hpp"

namespace {

namespace crypto = zelvo::platform::crypto;

constexpr std::size_t kMessageSize = 224;
using Sealed = std::array<std::uint8_t, kMessageSize + crypto::kGcmTagSize>;

struct Inputs {
  crypto::Key32 key{};
  std::array<std::uint8_t, kMessageSize> message{};
  std::array<std::uint8_t, 1> aad{0x5a};
  Inputs() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  }
};
const Inputs kIn;

// A fresh nonce per message, as a real sender must use.
crypto::Nonce12 nonce_for(std::uint64_t counter) {
  crypto::Nonce12 nonce{};
  std::memcpy(nonce.data() + 4, &counter, sizeof counter);
  return nonce;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_crypto: %s\n", what);
  std::abort();
}

const EVP_CIPHER* fetched_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// The reference: what a careful caller writes against EVP with no wrapper.
bool raw_seal(const EVP_CIPHER* cipher, const crypto::Nonce12& nonce, Sealed& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr;
  if (cipher == nullptr) {
    // The textbook form: a legacy cipher handle, IV length set explicitly.
    ok = ok && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx, nullptr, nullptr, kIn.key.data(), nonce.data()) == 1;
  } else {
    ok = ok && EVP_EncryptInit_ex2(ctx, cipher, kIn.key.data(), nonce.data(), nullptr) == 1;
  }
  ok = ok && EVP_EncryptUpdate(ctx, nullptr, &len, kIn.aad.data(), kIn.aad.size()) == 1 &&
       EVP_EncryptUpdate(ctx, out.data(), &len, kIn.message.data(), kIn.message.size()) == 1 &&
       EVP_EncryptFinal_ex(ctx, out.data() + kMessageSize, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kMessageSize) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The reference for keyed contexts: the key schedule once, then per message
// only what GCM needs (nonce, associated data, text, tag).
class KeyedOnce {
 public:
  KeyedOnce() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_EncryptInit_ex2(ctx_, fetched_cipher(), kIn.key.data(), nullptr, nullptr) != 1)
      die("keyed-once init failed");
  }
  ~KeyedOnce() { EVP_CIPHER_CTX_free(ctx_); }
  KeyedOnce(const KeyedOnce&) = delete;
  KeyedOnce& operator=(const KeyedOnce&) = delete;

  bool seal(const crypto::Nonce12& nonce, Sealed& out) {
    int len = 0;
    return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &len, kIn.aad.data(), kIn.aad.size()) == 1 &&
           EVP_EncryptUpdate(ctx_, out.data(), &len, kIn.message.data(), kIn.message.size()) == 1 &&
           EVP_EncryptFinal_ex(ctx_, out.data() + kMessageSize, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kMessageSize) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

zelvo::adoption::channel::SecureChannel bench_channel() {
  return zelvo::adoption::channel::SecureChannel(kIn.key, {}, {}, {}, false);
}

void seal_channel(benchmark::State& state) {
  auto channel = bench_channel();
  for (auto _ : state) {
    auto frame = channel.seal(kIn.aad[0], kIn.message);
    if (!frame) die("channel seal failed");
    benchmark::DoNotOptimize(frame->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_context(benchmark::State& state) {
  auto ctx = crypto::AesGcmContext::create(kIn.key, crypto::AesGcmContext::Use::seal);
  if (!ctx) die("context failed");
  Sealed out;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!ctx->seal_into(nonce_for(++counter), kIn.aad, kIn.message, out)) die("seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_keyed_once(benchmark::State& state) {
  KeyedOnce reference;
  Sealed out;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!reference.seal(nonce_for(++counter), out)) die("keyed-once seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_ours(benchmark::State& state) {
  Sealed out;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto n = crypto::aes256_gcm_seal_into(kIn.key, nonce_for(++counter), kIn.aad, kIn.message, out);
    if (!n) die("seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_ours_bytes(benchmark::State& state) {
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto sealed = crypto::aes256_gcm_seal(kIn.key, nonce_for(++counter), kIn.aad, kIn.message);
    if (!sealed) die("seal failed");
    benchmark::DoNotOptimize(sealed->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_raw(benchmark::State& state) {
  Sealed out;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!raw_seal(fetched_cipher(), nonce_for(++counter), out)) die("raw seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

void seal_raw_lookup(benchmark::State& state) {
  Sealed out;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!raw_seal(nullptr, nonce_for(++counter), out)) die("raw seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageSize));
}

BENCHMARK(seal_channel);
BENCHMARK(seal_context);
BENCHMARK(seal_keyed_once);
BENCHMARK(seal_ours);
BENCHMARK(seal_ours_bytes);
BENCHMARK(seal_raw);
BENCHMARK(seal_raw_lookup);

using zelvo::bench::RatioReporter;

// A comparison is only meaningful if both sides produce the same bytes.
void check_same_output() {
  const auto nonce = nonce_for(42);
  Sealed ours{}, raw{}, lookup{};
  if (!crypto::aes256_gcm_seal_into(kIn.key, nonce, kIn.aad, kIn.message, ours)) die("seal failed");
  if (!raw_seal(fetched_cipher(), nonce, raw) || !raw_seal(nullptr, nonce, lookup))
    die("raw seal failed");
  if (ours != raw || ours != lookup) die("our seal and OpenSSL's differ");

  // The channel's first frame uses counter 0 in the direction byte 0x00, which
  // is the all-zero nonce: the keyed forms must agree with the one-shot there.
  const crypto::Nonce12 zero{};
  Sealed once{}, keyed{}, by_context{};
  if (!crypto::aes256_gcm_seal_into(kIn.key, zero, kIn.aad, kIn.message, once)) die("seal failed");
  if (!KeyedOnce{}.seal(zero, keyed)) die("keyed-once seal failed");
  auto ctx = crypto::AesGcmContext::create(kIn.key, crypto::AesGcmContext::Use::seal);
  if (!ctx || !ctx->seal_into(zero, kIn.aad, kIn.message, by_context)) die("context seal failed");
  auto channel = bench_channel();
  auto frame = channel.seal(kIn.aad[0], kIn.message);
  if (!frame || frame->size() != once.size() + 4) die("channel seal failed");
  if (keyed != once || by_context != once || !std::equal(once.begin(), once.end(), frame->begin() + 4))
    die("the keyed seals and the one-shot seal differ");
}

void print_ratio(const RatioReporter& reporter, const char* label, const char* ours,
                 const char* raw) {
  const double a = reporter.time_of(ours);
  const double b = reporter.time_of(raw);
  if (a > 0 && b > 0) std::printf("%s = %.3f\n", label, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  check_same_output();
  RatioReporter reporter(RatioReporter::Clock::cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Throughput ratios: reference time over ours (above 1: ours is faster).
  const double reference = reporter.time_of("seal_keyed_once");
  for (const char* ours : {"seal_channel", "seal_context"}) {
    const double t = reporter.time_of(ours);
    if (t > 0 && reference > 0)
      std::printf("throughput %s/keyed_once = %.3f (goal >= 0.8)\n", ours, reference / t);
  }
  print_ratio(reporter, "ratio ours/raw", "seal_ours", "seal_raw");
  print_ratio(reporter, "ratio ours_bytes/raw", "seal_ours_bytes", "seal_raw");
  print_ratio(reporter, "ratio ours/raw_lookup", "seal_ours", "seal_raw_lookup");
  return 0;
}
