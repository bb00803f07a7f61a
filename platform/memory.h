// Memory hints for the large arrays of a tree: huge pages, and pages mapped ahead of their first write.
#pragma once

#include <cstddef>

namespace kv::platform {

// Asks for transparent huge pages on the 2 MiB-aligned part of [data, data + len).
void advise_huge_pages(const void* data, size_t len);

// Maps the pages of [data, data + len) writable now, leaving their contents as they are, so that the
// first write there takes no page fault. False where the kernel cannot (before Linux 5.14).
bool populate_writable(const void* data, size_t len);

}  // namespace kv::platform
