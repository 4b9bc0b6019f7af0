/*
 * Builds the dispatch errors out of line, so their header needs neither {fmt} nor the exception
 * types.
 */
#include "common/DispatchErrors.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

void throwUnsupportedColumnOperation(std::string_view columnTypeName) {
    throw FatalException(
        fmt::format("Unsupported unary operation on column of type {}", columnTypeName));
}

void throwUnknownContainerKind() { throw FatalException("Unknown container kind"); }
