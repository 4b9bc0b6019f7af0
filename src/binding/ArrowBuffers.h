#pragma once

// Small pieces shared by the Arrow array builders: buffer storage and arrays that own it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/ArrowExport.h"
#include "storage/columns/DefaultInitAllocator.h"

namespace pybindings::arrow {

// Stands in for the buffers of arrays without rows, which consumers may still read a first
// offset from: zeros, aligned as Arrow asks.
alignas(64) inline constexpr uint8_t EMPTY_BUFFER[64] = {};

// A buffer's storage: elements are left unwritten by resize(n), for storage about to be filled.
template <typename T>
using Storage = std::vector<T, db::DefaultInitAllocator<T>>;

template <typename T>
std::shared_ptr<Storage<T>> newStorage(size_t n) {
    auto storage = std::make_shared<Storage<T>>();
    storage->resize(n);
    return storage;
}

// Adds `storage` as the array's next buffer and keeps it alive with the array.
template <typename Container>
void addBuffer(Array& array, std::shared_ptr<Container> storage) {
    array.buffers.push_back(storage->empty() ? static_cast<const void*>(EMPTY_BUFFER)
                                             : static_cast<const void*>(storage->data()));
    array.owners.push_back(std::move(storage));
}

inline std::shared_ptr<Array> newArray(std::string format, int64_t length) {
    auto array = std::make_shared<Array>();
    array->format = std::move(format);
    array->length = length;
    return array;
}

// A bit-packed copy of `bytes` (bit i set where byte i is not 0).
inline std::shared_ptr<Storage<uint8_t>> packBits(const uint8_t* bytes, size_t count) {
    auto bits = std::make_shared<Storage<uint8_t>>((count + 7) / 8, uint8_t {0});
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            (*bits)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return bits;
}

}  // namespace pybindings::arrow
