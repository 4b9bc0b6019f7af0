#pragma once

// The row builders of the Arrow exporter, which the families (families/) share: arrays made
// from rows (a vector column's, or a constant's value repeated), copied into Arrow's layout, and
// the int64, uint64 and float64 vectors that hand their storage over instead.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "binding/ArrowBuffers.h"
#include "binding/ColumnFamilies.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings::arrow {

// -- rows of a vector or a constant --------------------------------------------------------------

// The rows of a vector column.
template <typename Container>
struct VectorRows {
    // Held by reference, so the container must outlive the view and keep its size while a builder
    // runs.
    const Container& values;
    size_t size() const { return values.size(); }
    const auto& operator[](size_t row) const { return values[row]; }
};

// A constant's value, once for every row.
template <typename T>
struct RepeatedRows {
    const T& value;
    size_t rows;
    size_t size() const { return rows; }
    // The row index is ignored, so builders write the value out in full for each row: a
    // 3-character constant over 1000 rows takes 3000 characters.
    const T& operator[](size_t) const { return value; }
};

// -- builders ------------------------------------------------------------------------------------

// A fixed-width array of get(row) values.
template <typename Out, typename Rows, typename Get>
std::shared_ptr<Array> fixedArray(const char* format, const Rows& rows, Get get) {
    auto array = newArray(format, static_cast<int64_t>(rows.size()));
    // Arrow puts the validity slot ahead of the values, so this comes before addBuffer even though
    // no row can be null.
    addNoValidity(*array);
    auto values = newStorage<Out>(rows.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        (*values)[row] = static_cast<Out>(get(rows[row]));
    }
    addBuffer(*array, std::move(values));
    return array;
}

// An int64, uint64 or float64 vector: its element array becomes the array's data buffer, moved,
// never copied (the column is left empty).
template <typename T>
std::shared_ptr<Array> movedArray(const char* format, db::ColumnVector<T>* column) {
    // The container moves into a shared holder that the array takes over, so the elements stay
    // where they are in memory.
    auto values = std::make_shared<typename db::ColumnVector<T>::Container>(
        std::move(column->getRaw()));
    // A moved-from container is only guaranteed to be in some valid state; clearing it makes the
    // column definitely empty.
    column->getRaw().clear();
    // The length has to come from the holder, because the column has no rows left by now.
    auto array = newArray(format, static_cast<int64_t>(values->size()));
    addNoValidity(*array);
    addBuffer(*array, std::move(values));
    return array;
}

// A fixed-width array of optional values: the values (zero where absent) and their validity.
template <typename Out, typename Rows>
std::shared_ptr<Array> optionalFixedArray(const char* format, const Rows& rows) {
    auto array = newArray(format, static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return rows[row].has_value(); });
    // An absent row still takes a slot, so row i stays at index i: 5, absent, 7 is stored as 5, 0,
    // 7 with the middle row marked null.
    auto values = newStorage<Out>(rows.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        (*values)[row] = rows[row] ? static_cast<Out>(*rows[row]) : Out {};
    }
    addBuffer(*array, std::move(values));
    return array;
}

// A boolean array (bit-packed) of value(row), null where it is absent.
template <typename Rows, typename Value>
std::shared_ptr<Array> boolArray(const Rows& rows, Value value) {
    auto array = newArray("b", static_cast<int64_t>(rows.size()));
    // value() runs once per row here and again for the data bits, so it must give the same answer
    // both times.
    addValidity(*array, rows.size(), [&](size_t row) { return value(rows[row]).has_value(); });
    // A null row gets a false bit to keep the positions aligned: true, null, false gives validity
    // 1, 0, 1 and data 1, 0, 0.
    addBuffer(*array, bitsOf(rows.size(),
                             [&](size_t row) { return value(rows[row]).value_or(false); }));
    return array;
}

// A utf8 array (large_utf8 when its characters pass 2 GiB) of text(row), null where absent.
template <typename Offset, typename Rows, typename Text>
void fillStrings(Array& array, const Rows& rows, Text text, size_t characters) {
    // One more offset than rows, as row i spans offsets i to i + 1. For "ab", null, "c" the
    // offsets are 0, 2, 2, 3 and the characters "abc".
    auto offsets = newStorage<Offset>(rows.size() + 1);
    // Sized exactly to `characters`, which must equal the summed lengths of what text() returns
    // below; the copy loop has no bounds check of its own.
    auto chars = newStorage<char>(characters);
    size_t at = 0;
    (*offsets)[0] = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        const std::optional<std::string_view> value = text(rows[row]);
        // Null and empty rows copy nothing and repeat the previous offset; only the validity
        // bitmap tells them apart.
        if (value && !value->empty()) {
            std::memcpy(chars->data() + at, value->data(), value->size());
            at += value->size();
        }
        (*offsets)[row + 1] = static_cast<Offset>(at);
    }
    addBuffer(array, std::move(offsets));
    addBuffer(array, std::move(chars));
}

// Goes over the rows three times, to add up the characters, to mark validity and to copy, so
// text() must return the same result for a row on each call.
template <typename Rows, typename Text>
std::shared_ptr<Array> stringArray(const Rows& rows, Text text) {
    size_t characters = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        characters += text(rows[row]).value_or(std::string_view {}).size();
    }
    // The last offset equals the character total, so a total of exactly 2147483647 still fits
    // 32-bit offsets and one more switches to 64-bit ones.
    const bool large = characters > static_cast<size_t>(std::numeric_limits<int32_t>::max());
    auto array = newArray(large ? "U" : "u", static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return text(rows[row]).has_value(); });
    if (large) {
        fillStrings<int64_t>(*array, rows, text, characters);
    } else {
        fillStrings<int32_t>(*array, rows, text, characters);
    }
    return array;
}

// A list array of items(row) (a span, or nullopt for a null row) whose child is a fixed-width
// array of `childFormat`; each item converted by `convert`.
template <typename ChildOut, typename Rows, typename Items, typename Convert>
std::shared_ptr<Array> listArray(const Rows& rows, Items items, const char* childFormat,
                                 Convert convert) {
    size_t total = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        if (const auto span = items(rows[row])) {
            total += span->size();
        }
    }
    // The total goes through this call before any storage is made and before positions are
    // narrowed to int32_t offsets.
    requireListItems(total, ListItems::Items);
    auto array = newArray("+l", static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return items(rows[row]).has_value(); });
    auto offsets = newStorage<int32_t>(rows.size() + 1);
    auto child = newArray(childFormat, static_cast<int64_t>(total));
    child->name = "item";
    addNoValidity(*child);
    auto values = newStorage<ChildOut>(total);
    size_t at = 0;
    (*offsets)[0] = 0;
    UniformWidth width;
    for (size_t row = 0; row < rows.size(); ++row) {
        if (const auto span = items(rows[row])) {
            for (const auto& item : *span) {
                (*values)[at++] = convert(item);
            }
            width.row(static_cast<int64_t>(span->size()));
        } else {
            // Reported separately from an empty list, although both leave the offset unchanged:
            // {1, 2}, null, {} gives offsets 0, 2, 2, 2.
            width.nullRow();
        }
        (*offsets)[row + 1] = static_cast<int32_t>(at);
    }
    // The offsets belong to the list array and the items to its child. The child must receive its
    // buffer before it is moved into `children`.
    addBuffer(*array, std::move(offsets));
    addBuffer(*child, std::move(values));
    array->children.push_back(std::move(child));
    width.noteOn(*array);
    return array;
}

// Arrow's null type carries no buffers, so the length and an equal null count describe it
// completely.
inline std::shared_ptr<Array> nullArray(size_t rows) {
    auto array = newArray("n", static_cast<int64_t>(rows));
    array->nullCount = static_cast<int64_t>(rows);
    return array;
}

// -- one column ----------------------------------------------------------------------------------

[[noreturn]] inline void throwNoArrowType(std::string_view name, std::string_view typeName) {
    throw QuorixException(
        fmt::format("Column '{}' is a {}, which has no Arrow form yet", name, typeName));
}

}  // namespace pybindings::arrow
