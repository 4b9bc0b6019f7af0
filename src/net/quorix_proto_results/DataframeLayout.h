#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_results/ColumnarRows.h"

namespace db {
class Dataframe;
}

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

// The rows of a delivered dataframe: those of its vector columns (columnar or not), which must
// all have one length, else one when a constant holds its value, else none. A constant stands for
// its value on each of those rows, so a dataframe without rows holds no constant row either.
// Throws QuorixException naming the first column whose length differs: rows side by side are
// the same record, and columns of several lengths have no such rows.
size_t dataframeRows(const db::Dataframe& dataframe, const ColumnarColumns& columnar = {});

}  // namespace net::proto
