#include "storage/columns/ListBuffer.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace db {

namespace {
constexpr size_t SMALLEST_VALUE_BYTES = 1;  // a Bool
constexpr size_t LARGEST_VALUE_BYTES = 16;  // a string, embedding or list view
}  // namespace

void checkListReservation(size_t count, size_t valueBytes) {
    const bool tooFew = valueBytes < count * SMALLEST_VALUE_BYTES;
    const bool tooMany = count <= SIZE_MAX / LARGEST_VALUE_BYTES &&
                         valueBytes > count * LARGEST_VALUE_BYTES;
    if (tooFew || tooMany) [[unlikely]] {
        throw QuorixException(fmt::format(
            "Invalid list value: {} value bytes declared for {} elements (each element takes "
            "1 to 16 bytes)",
            valueBytes, count));
    }
}

}  // namespace db
