#pragma once

// The values a query's dataframes hold in the column classes that query_arrow decodes columnar,
// recorded from the classic columns (query()) or from the columnar buffers (query_arrow), so that
// the decoder fuzz target can check that both ways of decoding one response agree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "binding/ColumnFamilies.h"
#include "net/quorix_proto_decoder/ColumnClassDispatch.h"
#include "net/quorix_proto_decoder/ColumnarRows.h"
#include "storage/columns/EntityList.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

namespace fuzzing {

// One row as bytes: a string's characters, an embedding's float bytes, a number's 8 bytes, an
// entity list's entries (type 0 node / 1 edge, then the 8-byte id); nullopt for a null row.
using RowBytes = std::optional<std::string>;
using ColumnValues = std::vector<RowBytes>;
// Per delivered dataframe, the values of each column of a columnar class, in column order.
using QueryValues = std::vector<std::vector<ColumnValues>>;

namespace agreement_detail {

template <typename T>
std::string bytesOf(const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == 8);
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}
inline std::string bytesOf(const std::string& value) { return value; }
inline std::string bytesOf(const std::span<const float>& value) {
    return std::string(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(float));
}
inline std::string bytesOf(const db::EntityList& list) {
    std::string bytes;
    for (const db::EntityListEntry& entry : list) {
        bytes.push_back(entry.kind != 0 ? 1 : 0);
        bytes += bytesOf(entry.id);
    }
    return bytes;
}
template <typename T>
RowBytes rowBytesOf(const T& value) {
    return bytesOf(value);
}
template <typename T>
RowBytes rowBytesOf(const std::optional<T>& value) {
    return value ? RowBytes(bytesOf(*value)) : std::nullopt;
}

inline uint64_t offsetAt(const net::proto::ColumnarOffsets& offsets, uint64_t row) {
    return offsets.wide ? static_cast<uint64_t>(offsets.offsets64[row])
                        : static_cast<uint64_t>(offsets.offsets32[row]);
}

inline bool present(const net::proto::ColumnarColumn& column, uint64_t row) {
    return !column.optional || ((column.validity[row / 64] >> (row % 64)) & 1u) != 0;
}

inline ColumnValues valuesOf(const net::proto::ColumnarColumn& column) {
    ColumnValues values;
    for (uint64_t r = 0; r < column.rows; ++r) {
        if (!present(column, r)) {
            values.emplace_back(std::nullopt);
            continue;
        }
        std::visit(
            [&](const auto& rows) {
                using Rows = std::decay_t<decltype(rows)>;
                if constexpr (std::is_same_v<Rows, net::proto::ColumnarStrings>) {
                    const uint64_t begin = offsetAt(rows.offsets, r);
                    values.emplace_back(
                        std::string(rows.chars.data() + begin, offsetAt(rows.offsets, r + 1) - begin));
                } else if constexpr (std::is_same_v<Rows, net::proto::ColumnarEmbeddings>) {
                    const uint64_t begin = offsetAt(rows.offsets, r) * sizeof(float);
                    const uint64_t end = offsetAt(rows.offsets, r + 1) * sizeof(float);
                    values.emplace_back(std::string(rows.floatBytes.data() + begin, end - begin));
                } else if constexpr (std::is_same_v<Rows, net::proto::ColumnarEntityLists>) {
                    std::string bytes;
                    for (uint64_t e = offsetAt(rows.offsets, r); e < offsetAt(rows.offsets, r + 1);
                         ++e) {
                        bytes.push_back(rows.types[e]);
                        bytes += bytesOf(rows.ids[e]);
                    }
                    values.emplace_back(std::move(bytes));
                } else if constexpr (std::is_same_v<Rows, net::proto::ColumnarNumbers>) {
                    values.emplace_back(bytesOf(rows.values[r]));
                } else {
                    values.emplace_back(std::nullopt);  // no rows were decoded columnar
                }
            },
            column.data);
    }
    return values;
}

}  // namespace agreement_detail

// The values of the classic columns of `dataframe` whose classes are columnar ones.
inline std::vector<ColumnValues> classicValues(const db::Dataframe& dataframe) {
    using namespace agreement_detail;
    std::vector<ColumnValues> columns;
    for (db::NamedColumn* named : dataframe.getColumns()) {
        pybindings::visitColumnClass(named->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
            if constexpr (net::proto::IS_COLUMNAR_CLASS<ColumnT>) {
                ColumnValues& values = columns.emplace_back();
                for (const auto& value : typed->getRaw()) {
                    values.push_back(rowBytesOf(value));
                }
            }
        });
    }
    return columns;
}

// The values of the columns of `dataframe` whose classes are columnar ones, from the columnar
// columns delivered with it (a column without any is empty, as a dataframe that received no
// data is).
inline std::vector<ColumnValues> columnarValues(const db::Dataframe& dataframe,
                                                const net::proto::ColumnarColumns& columnar) {
    using namespace agreement_detail;
    std::vector<ColumnValues> columns;
    const auto& named = dataframe.getColumns();
    for (size_t i = 0; i < named.size(); ++i) {
        pybindings::visitColumnClass(named[i]->getColumn(), [&]<typename ColumnT>(ColumnT*) {
            if constexpr (net::proto::IS_COLUMNAR_CLASS<ColumnT>) {
                ColumnValues& values = columns.emplace_back();
                if (i < columnar.size() && columnar[i]) {
                    values = valuesOf(*columnar[i]);
                }
            }
        });
    }
    return columns;
}

// Aborts (a finding) when the two ways of decoding one response delivered different values.
inline void requireAgreement(const QueryValues& classic, const QueryValues& columnar) {
    if (classic != columnar) {
        std::fprintf(stderr, "classic and columnar decoding delivered different values\n");
        std::abort();
    }
}

}  // namespace fuzzing
