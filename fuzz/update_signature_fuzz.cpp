// Reads any bytes as the update signature and key texts, and checks packages
// against a fixed signing key. The first byte picks what the rest is:
//   0: a key or signature text, two-line or as base64; what reads has the
//      tag's fixed size and an id written as 16 upper-case hex digits;
//   1: a signature (base64, as the feed carries it) of a fixed package: it
//      verifies only when it holds the fixed key's id and its one signature;
//   2: a package, signed here with the fixed key: its signature verifies, and
//      neither the package with one bit flipped nor a signature under another
//      key id does.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/encoding/base64.hpp"
#include "updater/signature.hpp"

namespace {

namespace up = zelvo::updater;
using zelvo::ByteView;
using zelvo::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One key for every input, made from a fixed seed, so that runs repeat.
struct FixedKey {
  FixedKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    check(key != nullptr);
    std::size_t length = public_key.key.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), public_key.key.data(), &length) == 1 && length == 32);
    public_key.id = {1, 2, 3, 4, 5, 6, 7, 8};
  }

  // Ed25519 signatures are deterministic, and verification takes only the
  // canonical form: a package has exactly one.
  zelvo::platform::crypto::Ed25519Signature signature_of(ByteView package) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    zelvo::platform::crypto::Ed25519Signature signature{};
    std::size_t length = signature.size();
    check(ctx && EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
          EVP_DigestSign(ctx.get(), signature.data(), &length, package.data(), package.size()) == 1);
    return signature;
  }

  // The signature text the feed carries for `package`, under `id`.
  std::string sign(ByteView package, const up::KeyId& id) const {
    const auto signature = signature_of(package);
    Bytes line{'E', 'd'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    const std::string text = "untrusted comment: signature\n" + zelvo::platform::encoding::base64_encode(line) + "\n";
    return zelvo::platform::encoding::base64_encode(zelvo::as_bytes(text));
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  up::UpdateKey public_key;
};

const FixedKey& fixed() {
  static const FixedKey key;
  return key;
}

bool is_id_text(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const std::string_view text = zelvo::as_text(rest);
  switch (data[0] % 3) {
    case 0: {
      for (const auto& key : {up::read_key_text(text), up::read_key(text)}) {
        if (key) check(is_id_text(up::key_id_text(key->id)));
      }
      for (const auto& signature : {up::read_signature_text(text), up::read_signature(text)}) {
        if (signature) check(is_id_text(up::key_id_text(signature->id)));
      }
      break;
    }
    case 1: {
      const auto verified = up::verify_package(fixed().public_key, text, zelvo::as_bytes("the fixed package"));
      if (verified) {
        const auto read = up::read_signature(text);
        check(read && read->id == fixed().public_key.id &&
              read->signature == fixed().signature_of(zelvo::as_bytes("the fixed package")));
      } else {
        check(!verified.error().empty());
      }
      break;
    }
    default: {
      const std::string signature = fixed().sign(rest, fixed().public_key.id);
      check(up::verify_package(fixed().public_key, signature, rest).has_value());
      if (!rest.empty()) {
        Bytes flipped(rest.begin(), rest.end());
        flipped[flipped.size() / 2] ^= 0x01;
        check(!up::verify_package(fixed().public_key, signature, flipped));
      }
      const std::string other = fixed().sign(rest, up::KeyId{8, 7, 6, 5, 4, 3, 2, 1});
      const auto refused = up::verify_package(fixed().public_key, other, rest);
      check(!refused && refused.error().starts_with("the update is signed by key "));
      break;
    }
  }
  return 0;
}
