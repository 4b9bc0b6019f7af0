#include "storage/columns/ListBuffer.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace db {

namespace {
}  // namespace

void checkListReservation(size_t count, size_t valueBytes) {
    // Fewer bytes than elements can never hold the list. More than the largest elements take
    // is harmless: reserveList sets aside only what the elements can use.
    if (valueBytes < count * SMALLEST_LIST_VALUE_BYTES) [[unlikely]] {
        throw QuorixException(fmt::format(
            "Invalid list value: {} value bytes declared for {} elements (each element takes "
            "at least 1 byte)",
            valueBytes, count));
    }
}

}  // namespace db
