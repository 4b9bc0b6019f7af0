#pragma once

// What the Arrow array builders share, just above the arrays themselves: buffer storage and
// arrays that own it, validity bitmaps, the limit of an Arrow list's int32 offsets, and the
// note of whether the rows of a list array share one length.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/ArrowArray.h"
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

// -- bits and validity ---------------------------------------------------------------------------

// A bitmap of `count` bits in Arrow's order, bit i set where set(i).
template <typename Set>
std::shared_ptr<Storage<uint8_t>> bitsOf(size_t count, Set set) {
    auto bits = std::make_shared<Storage<uint8_t>>((count + 7) / 8, uint8_t {0});
    for (size_t i = 0; i < count; ++i) {
        if (set(i)) {
            (*bits)[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return bits;
}

// A bit-packed copy of `bytes` (bit i set where byte i is not 0).
inline std::shared_ptr<Storage<uint8_t>> packBits(const uint8_t* bytes, size_t count) {
    return bitsOf(count, [bytes](size_t i) { return bytes[i] != 0; });
}

// An array without nulls: no validity buffer, as Arrow allows.
inline void addNoValidity(Array& array) { array.buffers.push_back(nullptr); }

// Sets the validity buffer (the first buffer) of an array with `nulls` null rows: `bitmap()`
// (the bitmap, made or handed over only when there are nulls), or none when every row is
// present.
template <typename Bitmap>
void addValidityOf(Array& array, uint64_t nulls, Bitmap bitmap) {
    array.nullCount = static_cast<int64_t>(nulls);
    if (nulls == 0) {
        addNoValidity(array);
        return;
    }
    addBuffer(array, bitmap());
}

// Sets the validity buffer from present(row).
template <typename Present>
void addValidity(Array& array, size_t rows, Present present) {
    size_t nulls = 0;
    for (size_t row = 0; row < rows; ++row) {
        nulls += present(row) ? 0 : 1;
    }
    addValidityOf(array, nulls, [&] { return bitsOf(rows, present); });
}

// -- lists ---------------------------------------------------------------------------------------

// What a list array's items are, as its "too many items" message names them.
enum class ListItems {
    Items,         // the items of a column's lists in one dataframe
    Entities,      // the entities of an entity-list column in one dataframe
    ItemsAtDepth,  // the items at one depth of a column's list values
};

// Throws QuorixException: `count` items are more than an Arrow list's int32 offsets can pass.
[[noreturn]] void throwTooManyListItems(size_t count, ListItems what);

// Throws as throwTooManyListItems when `count` items are more than an Arrow list can hold.
inline void requireListItems(size_t count, ListItems what) {
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throwTooManyListItems(count, what);
    }
}

// Notes the lengths of a list array's rows, row by row: whether they all share one length, so
// that the array may become a fixed_size_list (BatchSetBuilder::finish decides, over every
// batch). A null row has no length a fixed-size list could keep.
class UniformWidth {
public:
    void row(int64_t length) {
        _uniform = _uniform && (!_width || *_width == length);
        _width = _width.value_or(length);
    }
    void nullRow() { _uniform = false; }
    bool uniform() const { return _uniform; }

    // Records the outcome on `array` (an array without rows shares any length).
    void noteOn(Array& array) const {
        if (_uniform) {
            array.uniformWidth = _width;
            array.anyWidth = !_width.has_value();
        }
    }

private:
    std::optional<int64_t> _width;
    bool _uniform {true};
};

}  // namespace pybindings::arrow
