/*
 * Reads keys and signatures from their two-line text form and checks a package against them.
 * data_line parses both kinds and guarantees the payload's exact length, on which the fixed
 * offsets in read_key_text and read_signature_text rely. read_key and read_signature first remove
 * one outer base64 layer. verify_package decodes the signature, compares the key ids and only then
 * runs the Ed25519 check.
 */
#include "updater/signature.hpp"

#include <algorithm>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"

namespace zelvo::updater {
namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment:";
constexpr std::uint8_t kTag[2] = {'E', 'd'};

// The base64 payload of a two-line text: a comment line, then the data line.
Result<Bytes> data_line(std::string_view text, std::string_view what, std::size_t size) {
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos) return fail(std::string(what) + " is not two lines of text");
  auto comment = text.substr(0, first_end);
  auto rest = text.substr(first_end + 1);
  auto data = rest.substr(0, rest.find('\n'));
  // Measured before '\r' is trimmed from `data`, so that the +1 skips exactly the '\n'. For
  // "QQ\r\n\n", `data` is 3 characters long here and `after` is the last "\n".
  const auto after = rest.size() > data.size() ? rest.substr(data.size() + 1) : std::string_view{};
  if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
  if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  if (!comment.starts_with(kCommentPrefix)) return fail(std::string(what) + " does not start with its comment line");
  if (!std::ranges::all_of(after, [](char c) { return c == '\n' || c == '\r'; })) {
    return fail(std::string(what) + " has more than two lines");
  }
  auto bytes = platform::encoding::base64_decode(data);
  // The length is tested before the tag, so a short payload is not read past its end. The callers
  // ask for 42 bytes for a key and 74 for a signature.
  if (!bytes || bytes->size() != size || !std::equal(std::begin(kTag), std::end(kTag), bytes->begin())) {
    return fail(std::string(what) + " is not an Ed25519 " + std::string(what));
  }
  return std::move(*bytes);
}

Result<std::string> decoded_text(std::string_view base64_text, std::string_view what) {
  auto bytes = platform::encoding::base64_decode(base64_text);
  if (!bytes) return fail(std::string(what) + " is not base64 text");
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<UpdateKey> read_key_text(std::string_view text) {
  auto bytes = data_line(text, "key", 2 + 8 + 32);
  if (!bytes) return fail(bytes.error());
  UpdateKey key;
  // Bytes 0 and 1 are the tag, 2 to 9 the id, and 10 to 41 the key.
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<UpdateSignature> read_signature_text(std::string_view text) {
  auto bytes = data_line(text, "signature", 2 + 8 + 64);
  if (!bytes) return fail(bytes.error());
  UpdateSignature signature;
  std::copy_n(bytes->begin() + 2, 8, signature.id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  return signature;
}

Result<UpdateKey> read_key(std::string_view base64_text) {
  auto text = decoded_text(base64_text, "key");
  if (!text) return fail(text.error());
  return read_key_text(*text);
}

Result<UpdateSignature> read_signature(std::string_view base64_text) {
  auto text = decoded_text(base64_text, "signature");
  if (!text) return fail(text.error());
  return read_signature_text(*text);
}

Status verify_package(const UpdateKey& key, std::string_view signature_base64, ByteView package) {
  auto signature = read_signature(signature_base64);
  if (!signature) return fail("the update's signature cannot be read: " + signature.error());
  // Comparing ids first gives a wrong key a message naming both keys. A matching id proves nothing
  // by itself; acceptance rests on the Ed25519 check below.
  if (signature->id != key.id) {
    return fail("the update is signed by key " + key_id_text(signature->id) + ", not by this application's key " +
                key_id_text(key.id));
  }
  if (!platform::crypto::ed25519_verify(key.key, signature->signature, package)) {
    return fail("the update's signature does not match the downloaded package");
  }
  return {};
}

// The id is a little-endian 64-bit number; the comment lines write its value.
std::string key_id_text(const KeyId& id) {
  // Bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
  KeyId reversed;
  std::reverse_copy(id.begin(), id.end(), reversed.begin());
  return platform::encoding::hex_encode_upper(reversed);
}

}  // namespace zelvo::updater
