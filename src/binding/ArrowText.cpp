/*
 * Refuses text that is not valid UTF-8 by throwing QuorixException. String arrays take one of two
 * routes: a scan of the whole array, or, where the decoder already checked the text, a look at
 * just the rows it left over. Both routes end in the same throw, with the row shifted by the
 * caller's firstRow. Arrays are only read, and a normal return means that the check passed.
 */
#include "binding/ArrowText.h"

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "common/Utf8.h"

namespace pybindings::arrow {

// The row is printed as given, so callers add the batch's starting row first.
[[noreturn]] void throwInvalidString(std::string_view column, int64_t row) {
    throw QuorixException(
        fmt::format("Column '{}' holds a string that is not valid UTF-8 (row {})",
                    common::utf8::printable(column), row),
        ErrorKind::InvalidText);
}

[[noreturn]] void throwInvalidListString(std::string_view column, int64_t row) {
    throw QuorixException(
        fmt::format("Column '{}' holds a list value with a string that is not valid UTF-8 "
                    "(row {})",
                    common::utf8::printable(column), row),
        ErrorKind::InvalidText);
}

// A column name becomes an Arrow field name, a C string of UTF-8.
void requireValidColumnName(std::string_view name) {
    if (!common::utf8::isValid(name)) {
        throw QuorixException(fmt::format("Column name '{}' is not valid UTF-8",
                                          common::utf8::printable(name)),
                              ErrorKind::InvalidText);
    }
    // NUL is valid UTF-8, so the check above lets it through; a C string would end there, and
    // "a\0b" would be read as "a".
    if (name.find('\0') != std::string_view::npos) {
        throw protocolError(fmt::format(
            "Column name '{}' holds a NUL byte, which an Arrow field name cannot hold",
            common::utf8::printable(name)));
    }
}

// Every string of a utf8 or large_utf8 array; rows are numbered from `firstRow`.
void requireValidStrings(const Array& array, std::string_view column, int64_t firstRow) {
    const auto rows = static_cast<size_t>(array.length);
    const auto* chars = static_cast<const char*>(array.buffers[2]);
    // The format picks the offset width: "u" has int32 offsets, and everything else is read as
    // int64, so only string arrays may come here.
    const std::optional<size_t> bad =
        array.format == "u"
            ? common::utf8::firstInvalidString(chars, static_cast<const int32_t*>(array.buffers[1]),
                                               rows)
            : common::utf8::firstInvalidString(chars, static_cast<const int64_t*>(array.buffers[1]),
                                               rows);
    if (bad) {
        throwInvalidString(column, firstRow + static_cast<int64_t>(*bad));
    }
}

// The strings of a column decoded columnar, whose text the decoder checked as it wrote it: its
// verdict, and the rows it left unchecked (values completed by a later message), checked here.
void requireValidColumnarStrings(const Array& array, std::optional<uint64_t> invalidRow,
                                 const std::vector<uint64_t>& uncheckedRows,
                                 std::string_view column, int64_t firstRow) {
    const auto* chars = static_cast<const char*>(array.buffers[2]);
    // Reads offsets[row + 1], so row must be below the array's length.
    const auto stringAt = [&](uint64_t row) {
        if (array.format == "u") {
            const auto* offsets = static_cast<const int32_t*>(array.buffers[1]);
            return std::string_view(chars + offsets[row],
                                    static_cast<size_t>(offsets[row + 1] - offsets[row]));
        }
        const auto* offsets = static_cast<const int64_t*>(array.buffers[1]);
        return std::string_view(chars + offsets[row],
                                static_cast<size_t>(offsets[row + 1] - offsets[row]));
    };
    // The rows may come in any order, as the lowest bad one wins: with invalidRow 7 and unchecked
    // rows 9, 3 and 5, row 9 is skipped, and a bad row 3 replaces 7 and rules out 5.
    for (const uint64_t row : uncheckedRows) {
        if ((!invalidRow || row < *invalidRow) && !common::utf8::isValid(stringAt(row))) {
            invalidRow = row;
        }
    }
    if (invalidRow) {
        // Rows count from the array's start: row 3 with firstRow 1000 is reported as 1003.
        throwInvalidString(column, firstRow + static_cast<int64_t>(*invalidRow));
    }
}

}  // namespace pybindings::arrow
