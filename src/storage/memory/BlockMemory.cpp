/*
 * Wraps anonymous private mmap and munmap.
 */
#include "storage/memory/BlockMemory.h"

#include <sys/mman.h>

#include <new>

namespace db {

void* reserveBlockMemory(size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so a null test would miss it.
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return memory;
}

void releaseBlockMemory(void* memory, size_t bytes) noexcept { munmap(memory, bytes); }

}  // namespace db
