/*
 * Copies and prints a mask that holds one byte per row. Both copy methods downcast the source and
 * check the result before they change any byte, so a null source or one of another class fails
 * that check. The range copy also checks its rows and handles copying from itself.
 */
#include "storage/columns/ColumnMask.h"

#include <fmt/format.h>

#include "common/Assert.h"

namespace db {

void ColumnMask::assign(const Column* other) {
    constexpr CheckSite site {"storage/columns/ColumnMask", 113};
    const auto* otherCol = dynamic_cast<const ColumnMask*>(other);
    vexAssert(otherCol, site, "ColumnMask::assign: other is not a ColumnMask of the same type");
    _bytes = otherCol->_bytes;
}

void ColumnMask::assignFromLine(const Column* other, size_t startLine, size_t count) {
    constexpr CheckSite site {"storage/columns/ColumnMask", 119};
    const auto* otherCol = dynamic_cast<const ColumnMask*>(other);
    vexAssert(otherCol, site,
              "ColumnMask::assignFromLine: other is not a ColumnMask of the same type");
    const size_t available = otherCol->_bytes.size();
    constexpr CheckSite rangeSite {"storage/columns/ColumnMask", 127};
    // Subtracting first avoids startLine + count, which could wrap. With 10 rows, start 8 and
    // count 3, 3 <= 2 is false.
    vexAssert(startLine <= available && count <= available - startLine, rangeSite,
              "ColumnMask::assignFromLine: {} rows from row {} exceed a mask of {} rows", count,
              startLine, available);
    // vector::assign may not take iterators into itself, so a self-copy erases in place, tail
    // first while the indexes still hold: of 6 rows, start 2 and count 3 drop row 5, then rows 0
    // and 1.
    if (otherCol == this) {
        _bytes.erase(_bytes.begin() + static_cast<std::ptrdiff_t>(startLine + count),
                     _bytes.end());
        _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(startLine));
        return;
    }
    const auto first = otherCol->_bytes.begin() + static_cast<std::ptrdiff_t>(startLine);
    _bytes.assign(first, first + static_cast<std::ptrdiff_t>(count));
}

void ColumnMask::dump(std::ostream& out) const {
    out << fmt::format("ColumnMask of size={}", _bytes.size()) << '\n';
    for (uint8_t byte : _bytes) {
        // Without the cast the stream would write the byte as a character.
        out << static_cast<unsigned>(byte) << '\n';
    }
}

}  // namespace db
