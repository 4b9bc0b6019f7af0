/*
 * Builds and throws the error for checkListReservation, keeping the message formatting out of the
 * inline check in the header.
 */
#include "storage/columns/ListBuffer.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace db {

namespace {
}  // namespace

void throwBadListReservation(size_t count, size_t valueBytes) {
    throw QuorixException(fmt::format(
        "Invalid list value: {} value bytes declared for {} elements (each element takes at "
        "least 1 byte)",
        valueBytes, count));
}

}  // namespace db
