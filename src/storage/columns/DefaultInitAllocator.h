#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace db {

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

    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        std::construct_at(place, std::forward<Args>(args)...);
    }
};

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
