// How much the converter allocates while it refuses a reply whose text would
// pass its limit. A program of its own: it counts every operator new of the
// process.

#include "v1_transport/msgpack_reply.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace zelvo::v1_transport {
namespace {

// 4 MiB of nils would be 21 MB of "null," (and a tree of 4 Mi JSON values
// before that): refused at the limit, the text and its one reallocation are
// all the converter holds beyond the unpacked values.
TEST(MsgpackReplyMemory, ANilFloodIsRefusedWithoutBuildingItsText) {
  Bytes nils{0xdd, 0x00, 0x40, 0x00, 0x00};
  nils.resize(nils.size() + (std::size_t{4} << 20), 0xc0);
  const std::size_t before = g_live.load();
  g_peak.store(before);
  const auto converted = decode_msgpack_buffer(nils);
  const std::size_t peak = g_peak.load() - before;
  EXPECT_EQ(converted, fail(std::string(kMsgpackTextTooLarge)));
  EXPECT_LT(peak, std::size_t{16} << 20) << peak << " bytes at the peak";
}

}  // namespace
}  // namespace zelvo::v1_transport
