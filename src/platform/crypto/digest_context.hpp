#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/common/bytes.hpp"
#include "platform/common/result.hpp"

struct evp_md_st;
struct evp_md_ctx_st;

namespace zelvo::platform::crypto::detail {

// The incremental hash shared by Sha256 and Md5. A failure is kept until finish()
// reports it, so update() can stay a plain call.
class DigestContext {
 public:
  explicit DigestContext(const evp_md_st* md);
  DigestContext(DigestContext&&) noexcept = default;
  DigestContext& operator=(DigestContext&&) noexcept = default;
  ~DigestContext() = default;

  void update(ByteView data);
  // Writes the digest (out.size() must be the digest size) and starts over.
  Status finish(std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  void restart();

  const evp_md_st* md_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  std::string error_;
};

// One-shot digest of `data` into `out` (exactly the digest size).
Status digest(const evp_md_st* md, ByteView data, std::span<std::uint8_t> out);

// Implementations fetched once and shared; nullptr when the provider lacks them.
const evp_md_st* sha256_md();
const evp_md_st* md5_md();

}  // namespace zelvo::platform::crypto::detail
