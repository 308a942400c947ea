#pragma once

// A show file on disk: "ZELVOSHW", a version byte, a 16-byte salt and a 12-byte
// nonce (together the 37-byte header), then the show's UTF-8 text sealed with
// AES-256-GCM under a key derived from the salt, with the header as associated
// data, and the 16-byte tag. There is no length field: the ciphertext runs to
// 16 bytes before the end of the file.
//
// The key material is the same in every installation unless the user sets one
// (lib/settings.hpp), so a show saved on one machine opens on any other. That
// makes the container a guard against damaged files and casual reading, not
// against anyone who holds a copy of the program.
//
// A file that does not start with the magic is an older plain show file: any
// valid UTF-8 text comes back as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"
#include "platform/crypto/types.hpp"

namespace zelvo::show_container {

using Salt = std::array<std::uint8_t, 16>;
using Nonce = platform::crypto::Nonce12;
using Key = platform::crypto::Key32;
using KeyMaterial = platform::crypto::Key32;

inline constexpr std::string_view kMagic = "ZELVOSHW";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 37;  // magic, version, salt, nonce
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinFileSize = kHeaderSize + kTagSize;       // an empty show
inline constexpr std::string_view kKeyLabel = "zelvo-show-container-v1";  // the HKDF info

inline constexpr std::string_view kEncryptFailed = "Could not encrypt the show file.";
inline constexpr std::string_view kTruncated = "This Zelvo show file is truncated.";
inline constexpr std::string_view kDamaged =
    "This show file could not be opened \u2014 it is damaged or was not written by Zelvo Control Voduro.";
inline constexpr std::string_view kInvalidUtf8 = "The show file decoded to invalid UTF-8.";
inline constexpr std::string_view kNotAShowFile = "This file is neither a Zelvo show file nor readable JSON.";

// "This show file uses container version {v}, which this version of Control
// Voduro cannot read. Update the app."
std::string unsupported_version(std::uint8_t version);

// The key material built into the program: every file written with the default
// setting is sealed under keys derived from it. Changing it makes every saved
// show unreadable; the golden file of the tests holds it fixed.
const KeyMaterial& built_in_key_material();

// HKDF-SHA256: extract with the salt over the key material, expand with
// kKeyLabel to 32 bytes. Fails only when the crypto library itself does.
Result<Key> derive_key(const Salt& salt, const KeyMaterial& material = built_in_key_material());

// The whole file for `text`, or kEncryptFailed.
Result<Bytes> encode_with(std::string_view text, const Salt& salt, const Nonce& nonce,
                          const KeyMaterial& material = built_in_key_material());

// The show text of a container or of a plain legacy file, or one of the texts
// above. The tests run in this order: magic, length, version, tag, UTF-8.
Result<std::string> decode(ByteView file, const KeyMaterial& material = built_in_key_material());

}  // namespace zelvo::show_container
