#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "net/quorix_proto_results/ColumnarBuffers.h"
#include "net/quorix_proto_results/ColumnarLists.h"

namespace net::proto {

// The columnar rows of a column; monostate while the column is not decoded columnar (its rows
// are then in its dataframe column).
using ColumnarRows = std::variant<std::monostate, ColumnarStrings, ColumnarEmbeddings,
                                  ColumnarEntityLists, ColumnarNumbers, ColumnarListValues>;

// A column of a delivered dataframe whose rows were decoded columnar, handed over with its
// row count and, for an optional column, its validity bitmap (one bit per row, LSB first).
struct ColumnarColumn {
    uint64_t rows {0};
    bool optional {false};
    std::vector<uint64_t> validity;  // empty for a vector column, and for no rows
    ColumnarRows data;
};

// Which columns the decoder writes columnar: none (every row into its dataframe column), the
// string vectors alone (query()'s str objects are made straight from their characters), or
// every class the column-class table marks columnar (Arrow arrays take the buffers over).
enum class ColumnarOutput : uint8_t { Off, Strings, All };

// The columns of a delivered dataframe whose rows were decoded columnar, by column index: one
// entry per column, nullopt for a column whose rows are in the dataframe.
using ColumnarColumns = std::vector<std::optional<ColumnarColumn>>;

}  // namespace net::proto
