#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace db {

// Arrays of at least this many bytes are offered to the kernel for transparent huge pages.
inline constexpr size_t HUGE_PAGE_ADVICE_BYTES = size_t {4} << 20;

// Advises the kernel to back the whole pages of a large, freshly allocated array with huge
// (2 MiB) pages. The first write into a new column then takes one page fault per 2 MiB instead
// of one per 4 KiB, which more than halves the time of filling it; NumPy advises its own large
// arrays the same way. It is advice only: when it is refused nothing changes.
inline void adviseHugePages(void* data, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (bytes < HUGE_PAGE_ADVICE_BYTES) {
        return;
    }
    constexpr uintptr_t pageSize = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(pageSize - 1);
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// An allocator whose construction without arguments default-initialises: growing a vector of
// trivially constructible elements then leaves the new elements unwritten instead of zeroing
// them, for storage that a bulk copy is about to overwrite. Construction with arguments is
// ordinary, so resize(n, value) still fills.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    using std::allocator<T>::allocator;

    // Storage for n elements; a large array is advised for huge pages (see adviseHugePages).
    [[nodiscard]] T* allocate(size_t n) {
        T* data = std::allocator<T>::allocate(n);
        adviseHugePages(data, n * sizeof(T));
        return data;
    }

    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        std::construct_at(place, std::forward<Args>(args)...);
    }
};

// Grows `storage` to room for `capacity` elements. Elements that are trivially copyable move in
// one memcpy: the vector's own reallocation, which goes through the allocator's construct(),
// copies them one at a time (a byte at a time for characters).
template <typename T, typename Alloc>
void reserveStorage(std::vector<T, Alloc>& storage, size_t capacity) {
    if (capacity <= storage.capacity()) {
        return;
    }
    if constexpr (std::is_same_v<Alloc, DefaultInitAllocator<T>> &&
                  std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>) {
        std::vector<T, Alloc> grown;
        grown.reserve(capacity);
        grown.resize(storage.size());  // left unwritten, then overwritten
        if (!storage.empty()) {
            std::memcpy(grown.data(), storage.data(), storage.size() * sizeof(T));
        }
        storage.swap(grown);
    } else {
        storage.reserve(capacity);
    }
}

// Doubles the room of `storage` (at least 64 elements) through reserveStorage.
template <typename T, typename Alloc>
[[gnu::noinline]] void growStorage(std::vector<T, Alloc>& storage) {
    reserveStorage(storage, std::max<size_t>(64, 2 * storage.capacity()));
}

// Appends `value`, growing `storage` by doubling (one memcpy a growth).
template <typename T, typename Alloc>
[[gnu::always_inline]] inline void appendTo(std::vector<T, Alloc>& storage, const T& value) {
    if (storage.size() == storage.capacity()) [[unlikely]] {
        growStorage(storage);
    }
    storage.push_back(value);
}

// True when growing a column's storage may skip initialising the new elements.
template <typename T>
inline constexpr bool SKIPS_ELEMENT_INIT = std::is_trivially_default_constructible_v<T>;

// The element storage of a vector column: a std::vector, with the default-initialising allocator
// for element types whose default construction does nothing (integers, doubles, enums, pointers).
template <typename T>
using ColumnStorage =
    std::vector<T, std::conditional_t<SKIPS_ELEMENT_INIT<T>, DefaultInitAllocator<T>,
                                      std::allocator<T>>>;

}  // namespace db
