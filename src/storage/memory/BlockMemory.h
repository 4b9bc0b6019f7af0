#pragma once

#include <cstddef>

namespace db {

// Reserves `bytes` of zero-filled, page-aligned memory straight from the kernel. The pages are
// committed to physical memory only when first written, so a reserved block that is never used
// costs address space, not resident memory. Throws std::bad_alloc when the kernel refuses.
void* reserveBlockMemory(size_t bytes);

// Returns memory obtained from reserveBlockMemory with the same size.
void releaseBlockMemory(void* memory, size_t bytes) noexcept;

}  // namespace db
