#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "common/QuorixException.h"

// The refusals of a dataframe whose layout is not that of the first dataframe of its result (a
// later header announced other columns): no result can hold both.
namespace net::proto {

[[noreturn]] inline void throwColumnCountDiffers(size_t columns, size_t firstColumns) {
    throw QuorixException(fmt::format(
        "A result dataframe has {} columns, but the first dataframe of the result had {}", columns,
        firstColumns));
}

[[noreturn]] inline void throwColumnClassDiffers(size_t column, std::string_view typeName,
                                                 std::string_view firstTypeName) {
    throw QuorixException(fmt::format(
        "Column {} of a result dataframe is a {}, but in the first dataframe it was a {}", column,
        typeName, firstTypeName));
}

}  // namespace net::proto
