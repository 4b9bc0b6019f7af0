/*
 * Counts a decoded column's absent rows from its validity bitmap, then gives the array that count
 * and the bitmap itself, moved rather than copied.
 */
#include "binding/ColumnarArrays.h"

#include <memory>
#include <utility>
#include <vector>

#include "binding/ArrowBuffers.h"

namespace pybindings::arrow {

void addColumnarValidity(Array& array, net::proto::ColumnarColumn& column) {
    uint64_t nulls = 0;
    if (column.optional && column.rows > 0) {
        const uint64_t fullWords = column.rows / 64;
        uint64_t present = 0;
        for (uint64_t w = 0; w < fullWords; ++w) {
            present += static_cast<uint64_t>(__builtin_popcountll(column.validity[w]));
        }
        // Bits past the last row must not count as present: 70 rows make one full word and a tail
        // of 6 bits, mask 0x3F.
        if (column.rows % 64 != 0) {
            const uint64_t tailMask = (uint64_t {1} << (column.rows % 64)) - 1;
            present +=
                static_cast<uint64_t>(__builtin_popcountll(column.validity[fullWords] & tailMask));
        }
        nulls = column.rows - present;
    }
    // The callback moves the bitmap out of the column, so the counting has to come first.
    addValidityOf(array, nulls, [&] {
        return std::make_shared<std::vector<uint64_t>>(std::move(column.validity));
    });
}

}  // namespace pybindings::arrow
