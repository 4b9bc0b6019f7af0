#pragma once

// The text of Arrow arrays: Arrow's utf8 arrays must hold valid UTF-8, since consumers read them
// without checking (polars and DuckDB fail or worse on anything else), so text that is not is
// refused where it enters, with QuorixException (kind InvalidText) naming the column and row.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/ArrowArray.h"
#include "binding/ArrowLists.h"
#include "binding/ColumnFamilies.h"
#include "common/Utf8.h"
#include "storage/columns/ListView.h"

namespace pybindings::arrow {

[[noreturn]] void throwInvalidString(std::string_view column, int64_t row);
[[noreturn]] void throwInvalidListString(std::string_view column, int64_t row);

// A column name becomes an Arrow field name, a C string of UTF-8.
void requireValidColumnName(std::string_view name);

// Every string of a utf8 or large_utf8 array; rows are numbered from `firstRow`.
void requireValidStrings(const Array& array, std::string_view column, int64_t firstRow);

// The strings of a column decoded columnar, whose text the decoder checked as it wrote it: its
// verdict, and the rows it left unchecked (values completed by a later message), checked here.
void requireValidColumnarStrings(const Array& array, std::optional<uint64_t> invalidRow,
                                 const std::vector<uint64_t>& uncheckedRows,
                                 std::string_view column, int64_t firstRow);

// Whether the text of a constant's value (a string, or the strings of a list) is valid UTF-8.
template <typename T>
bool constantTextIsValid(const T& value) {
    using B = typename OptionalBase<T>::type;
    if constexpr (std::is_same_v<B, std::string> || std::is_same_v<B, std::string_view>) {
        const std::optional<std::string_view> text = textOf(value);
        return !text || common::utf8::isValid(*text);
    } else if constexpr (std::is_same_v<T, db::ListView>) {
        return listItemsTextIsValid(value);
    } else {
        return true;
    }
}


}  // namespace pybindings::arrow
