#pragma once

// What the arrays of a batch allocate, charged against the result limit before they are made
// (BatchSetBuilder::setCharge).

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "binding/ArrowBuffers.h"
#include "binding/ArrowLists.h"
#include "binding/ColumnFamilies.h"
#include "storage/columns/ListView.h"

namespace pybindings::arrow {

// What one array costs besides its buffers' contents: the Array itself and its shared_ptr
// block, its name and metadata, the vectors of its buffers and owners, and the block and header
// of each buffer's storage; each allocation with the allocator's own header and rounding.
constexpr uint64_t ALLOCATION_OVERHEAD = 16;
constexpr uint64_t ARRAY_BYTES = sizeof(Array) + 16 + 3 * ALLOCATION_OVERHEAD +  // array, block
                                 64 + 2 * ALLOCATION_OVERHEAD +                  // name, metadata
                                 3 * (sizeof(void*) + 2 * sizeof(void*)) +       // buffers, owners
                                 3 * (sizeof(Storage<char>) + 16 + ALLOCATION_OVERHEAD);

// The arrays a column of family F is made of when its batch is added. A column of list values
// is a placeholder then: its arrays, whose types depend on every batch, are charged from their
// shapes when they are made (listArraysBytes, through BatchSetBuilder::chargeFinish).
constexpr uint64_t arraysOf(Family family) {
    switch (family) {
        case Family::Embedding:
        case Family::NodeIdList: return 2;
        case Family::EntityList: return 5;  // list, struct, type, id, the type's dictionary
        default: return 1;
    }
}

// The bytes the array of a constant repeated on `rows` rows holds.
template <typename T>
uint64_t repeatedConstantBytes(const T& value, uint64_t rows) {
    constexpr Family family = familyOf<T>();
    const uint64_t validity = OptionalBase<T>::optional ? (rows + 7) / 8 : 0;
    uint64_t perRow = 0;
    if constexpr (family == Family::Int64 || family == Family::UInt64 || family == Family::Id ||
                  family == Family::Double) {
        perRow = 8;
    } else if constexpr (family == Family::Bool) {
        return validity + (rows + 7) / 8;
    } else if constexpr (family == Family::String) {
        perRow = sizeof(int64_t) + textOf(value).value_or(std::string_view {}).size();
    } else if constexpr (family == Family::Embedding) {
        perRow = sizeof(int32_t) + floatsOf(value).value_or(Embedding {}).size_bytes();
    } else if constexpr (family == Family::List) {
        perRow = sizeof(int32_t) + listItemsArrowBytes(value);
    }
    return validity + sizeof(int64_t) + rows * perRow;
}

// The bytes the array of a vector column allocates beyond the storage it takes over: int64,
// uint64 and float64 vectors and columns decoded columnar hand their buffers over; the others
// are copied into Arrow's layout.
template <typename ColumnT>
uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
    using T = typename ColumnT::Element;
    constexpr Family family = familyOf<T>();
    const auto& rows = column->getRaw();
    const uint64_t count = rows.size();
    const uint64_t validity = OptionalBase<T>::optional ? (count + 7) / 8 : 0;
    if (columnar || std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
        std::is_same_v<T, double>) {
        return 0;
    }
    uint64_t contents = 0;
    if constexpr (family == Family::String) {
        for (const T& row : rows) {
            contents += textOf(row).value_or(std::string_view {}).size();
        }
        return validity + sizeof(int64_t) * (count + 1) + contents;
    } else if constexpr (family == Family::ValueTypeName) {
        // Each name is made as a std::string first.
        return (sizeof(std::string) + 2 * sizeof(int32_t) + 16) * count;
    } else if constexpr (family == Family::Embedding) {
        for (const T& row : rows) {
            contents += floatsOf(row).value_or(Embedding {}).size_bytes();
        }
        return validity + sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (family == Family::NodeIdList && !OptionalBase<T>::optional) {
        for (const T& row : rows) {
            contents += row.size() * sizeof(uint64_t);
        }
        return sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (family == Family::EntityList && !OptionalBase<T>::optional) {
        for (const T& row : rows) {
            contents += row.size() * (sizeof(uint64_t) + sizeof(int8_t));
        }
        return sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (std::is_same_v<T, db::ListElementView>) {
        for (const T& row : rows) {
            contents += listElementArrowBytes(row);
        }
        return sizeof(db::ListElementView) * count + contents;
    } else if constexpr (family == Family::Bool) {
        return validity + (count + 7) / 8;
    } else {
        return validity + 8 * count;  // ids and optional numbers
    }
}

}  // namespace pybindings::arrow
