// Show-file decoding on arbitrary bytes: it never crashes, a text it accepts
// from a container re-seals to the very same file (nothing unauthenticated gets
// through), a legacy file comes back unchanged, and any accepted text survives a
// round trip of its own.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "show_container/show_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sc = zelvo::show_container;
  const zelvo::ByteView file(data, size);
  auto text = sc::decode(file);
  if (!text) return 0;

  const bool container = size >= sc::kMagic.size() && zelvo::as_text(file.first(sc::kMagic.size())) == sc::kMagic;
  if (container) {
    sc::Salt salt{};
    sc::Nonce nonce{};
    std::copy_n(data + 9, salt.size(), salt.begin());
    std::copy_n(data + 25, nonce.size(), nonce.begin());
    auto again = sc::encode_with(*text, salt, nonce);
    if (!again || !std::equal(again->begin(), again->end(), file.begin(), file.end())) std::abort();
  } else if (zelvo::as_text(file) != *text) {
    std::abort();
  }

  auto sealed = sc::encode_with(*text, sc::Salt{}, sc::Nonce{});
  if (!sealed) std::abort();
  auto opened = sc::decode(*sealed);
  if (!opened || *opened != *text) std::abort();
  return 0;
}
