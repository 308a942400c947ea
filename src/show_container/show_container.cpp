/*
 * Writes and reads the show container. encode_with lays out the header, derives a key from its
 * salt and seals the text behind it in the same buffer; decode takes the same path backwards,
 * after sorting out plain older files. Both rely on the offsets below and on derive_key giving the
 * same key for the same salt and material. Failures come back as fixed texts for the user, without
 * the crypto library's own error.
 */
#include "show_container/show_container.hpp"

#include <algorithm>

#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/hkdf.hpp"
#include "platform/encoding/utf8.hpp"

namespace zelvo::show_container {
namespace {

// The offsets follow from the field sizes: 8 bytes of magic, 1 of version, 16 of salt, 12 of
// nonce. So the salt starts at 9, the nonce at 9 + 16 = 25, and the header ends at 25 + 12 = 37,
// which is kHeaderSize.
constexpr std::size_t kVersionOffset = 8;
constexpr std::size_t kSaltOffset = 9;
constexpr std::size_t kNonceOffset = 25;

// Drawn once from a secure random source and never changed since: show files
// written by every earlier build were sealed under it.
constexpr KeyMaterial kBuiltInKeyMaterial = {
    0x4a, 0x78, 0x16, 0x8f, 0xa2, 0xa1, 0x14, 0xaf, 0x83, 0xfe, 0x70, 0xe1, 0xed, 0xae, 0xd7, 0x80,
    0xfa, 0x0a, 0xa8, 0x7a, 0x74, 0xe2, 0x5d, 0x98, 0x96, 0xca, 0x3f, 0xb4, 0xa1, 0xe0, 0x74, 0x1a,
};

// Does not check bounds: the caller makes sure that `file` holds at least offset + N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView file, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

}  // namespace

std::string unsupported_version(std::uint8_t version) {
  // to_string widens the byte to an int, so 2 is printed as the digit 2 and not as a control
  // character.
  return "This show file uses container version " + std::to_string(version) +
         ", which this version of Control Voduro cannot read. Update the app.";
}

const KeyMaterial& built_in_key_material() { return kBuiltInKeyMaterial; }

// The result depends only on salt and material, which is why the file needs to store just the
// salt.
Result<Key> derive_key(const Salt& salt, const KeyMaterial& material) {
  auto derived = platform::crypto::hkdf_sha256(salt, material, as_bytes(kKeyLabel), Key{}.size());
  if (!derived) return fail(std::move(derived.error()));
  Key key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

// A text of 100 bytes gives 37 + 100 + 16 = 153 bytes. The caller must not use a salt and nonce
// pair twice with the same material: that repeats key and nonce, which GCM does not allow.
Result<Bytes> encode_with(std::string_view text, const Salt& salt, const Nonce& nonce, const KeyMaterial& material) {
  Bytes file(kHeaderSize + text.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  file[kVersionOffset] = kVersion;
  std::copy(salt.begin(), salt.end(), file.begin() + kSaltOffset);
  std::copy(nonce.begin(), nonce.end(), file.begin() + kNonceOffset);

  auto key = derive_key(salt, material);
  if (!key) return fail(std::string(kEncryptFailed));
  // The header is authenticated along with the text, so its fields must be complete before the
  // sealing.
  const ByteView header(file.data(), kHeaderSize);
  auto sealed = platform::crypto::aes256_gcm_seal_into(
      *key, nonce, header, as_bytes(text), std::span<std::uint8_t>(file.data() + kHeaderSize, text.size() + kTagSize));
  if (!sealed) return fail(std::string(kEncryptFailed));
  return file;
}

Result<std::string> decode(ByteView file, const KeyMaterial& material) {
  // The size comes first because first() requires that many bytes to be there.
  const bool container = file.size() >= kMagic.size() && as_text(file.first(kMagic.size())) == kMagic;
  if (!container) {
    if (!platform::encoding::is_valid_utf8(file)) return fail(std::string(kNotAShowFile));
    return std::string(as_text(file));
  }
  // From here on at least 53 bytes are present, so the reads of version, salt and nonce stay
  // inside the file.
  if (file.size() < kMinFileSize) return fail(std::string(kTruncated));
  // Checked before the tag, so a file of another version is reported as such and not as damaged.
  if (file[kVersionOffset] != kVersion) return fail(unsupported_version(file[kVersionOffset]));

  const auto salt = take<Salt{}.size()>(file, kSaltOffset);
  const auto nonce = take<Nonce{}.size()>(file, kNonceOffset);
  // A key that cannot be derived opens nothing; the reader learns the same as
  // from a wrong tag.
  auto key = derive_key(salt, material);
  if (!key) return fail(std::string(kDamaged));
  // Passing the header again makes a changed salt, nonce or version byte fail the tag.
  auto plain = platform::crypto::aes256_gcm_open(*key, nonce, file.first(kHeaderSize), file.subspan(kHeaderSize));
  if (!plain) return fail(std::string(kDamaged));
  if (!platform::encoding::is_valid_utf8(*plain)) return fail(std::string(kInvalidUtf8));
  return std::string(as_text(*plain));
}

}  // namespace zelvo::show_container
