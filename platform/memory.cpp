/*
 * Thin madvise wrappers: one asks for huge pages on the aligned interior of a range, and one
 * prefaults a range for writing.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kv::platform {

void advise_huge_pages(const void* data, size_t len) {
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  // begin rounds up and end rounds down to 2 MiB: data 0x1ff000 with len 0x402000 gives 0x200000
  // to 0x600000, and a range holding no whole huge page is skipped.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + len) & ~(HUGE_PAGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool populate_writable(const void* data, size_t len) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the start is aligned, since madvise accepts a length that is not a multiple of the page
  // size.
  uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(data) + len;
  if (end <= begin) return true;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return true;
  return errno != EINVAL;  // EINVAL: the kernel has no such advice
}

}  // namespace kv::platform
