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
#include <string_view>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "binding/ColumnFamilies.h"
#include "net/quorix_proto_results/ColumnClassDispatch.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"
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
inline std::string bytesOf(const db::ListElementView& element);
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

// List values as bytes: each element its tag, then an 8-byte number, a bool's 0 or 1, a
// string's or embedding's 4-byte length and bytes, or a list's 4-byte count and elements.
inline void appendCounted(std::string& bytes, const char* data, uint64_t size) {
    const auto length = static_cast<uint32_t>(size);
    bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
    bytes.append(data, size);
}

inline void appendElement(std::string& bytes, const db::ListElementView& element) {
    const db::ListBufferTypeTag tag = element.getTag();
    bytes.push_back(static_cast<char>(tag));
    switch (tag) {
        case db::ListBufferTypeTag::Int64: bytes += bytesOf(element.getValue<long>()); break;
        case db::ListBufferTypeTag::UInt64:
            bytes += bytesOf(element.getValue<unsigned long>());
            break;
        case db::ListBufferTypeTag::Double: bytes += bytesOf(element.getValue<double>()); break;
        case db::ListBufferTypeTag::Bool:
            bytes.push_back(element.getValue<db::CustomBool>().isTrue() ? 1 : 0);
            break;
        case db::ListBufferTypeTag::String: {
            const auto text = element.getValue<std::string_view>();
            appendCounted(bytes, text.data(), text.size());
            break;
        }
        case db::ListBufferTypeTag::Embedding: {
            const auto floats = element.getValue<std::span<const float>>();
            appendCounted(bytes, reinterpret_cast<const char*>(floats.data()), floats.size_bytes());
            break;
        }
        case db::ListBufferTypeTag::List: {
            const auto list = element.getValue<db::ListView>();
            const auto count = static_cast<uint32_t>(list.size);
            bytes.append(reinterpret_cast<const char*>(&count), sizeof(count));
            for (const db::ListElementView& item : list) {
                appendElement(bytes, item);
            }
            break;
        }
    }
}

inline std::string bytesOf(const db::ListElementView& element) {
    std::string bytes;
    appendElement(bytes, element);
    return bytes;
}

// The same bytes from list values decoded columnar: element i at a depth is the k-th of its
// type there, k counted once per depth.
class ColumnarListReader {
public:
    explicit ColumnarListReader(const net::proto::ColumnarListValues& values) : _values(values) {
        for (const auto& owned : values.levels) {
            const net::proto::ColumnarListLevel& level = *owned;
            std::vector<uint64_t> ranks(level.elements);
            uint64_t next[8] = {};
            for (uint64_t i = 0; i < level.elements; ++i) {
                ranks[i] = next[tagAt(level, i)]++;
            }
            _ranks.push_back(std::move(ranks));
        }
    }

    void appendElement(std::string& bytes, size_t depth, uint64_t i) const {
        const net::proto::ColumnarListLevel& level = *_values.levels[depth];
        const uint8_t tag = tagAt(level, i);
        const uint64_t k = _ranks[depth][i];
        bytes.push_back(static_cast<char>(tag));
        switch (tag) {
            case 0: bytes += bytesOf(level.int64s[k]); break;
            case 1: bytes += bytesOf(level.uint64s[k]); break;
            case 2: bytes += bytesOf(level.doubles[k]); break;
            case 3: bytes.push_back(static_cast<char>(level.bools[k])); break;
            case 4: {
                const uint64_t begin = offsetAt(level.strings.offsets, k);
                appendCounted(bytes, level.strings.chars.data() + begin,
                              offsetAt(level.strings.offsets, k + 1) - begin);
                break;
            }
            case 5: {
                const uint64_t begin = offsetAt(level.embeddings.offsets, k) * sizeof(float);
                const uint64_t end = offsetAt(level.embeddings.offsets, k + 1) * sizeof(float);
                appendCounted(bytes, level.embeddings.floatBytes.data() + begin, end - begin);
                break;
            }
            default: {
                const uint64_t begin = offsetAt(level.lists, k);
                const uint64_t end = offsetAt(level.lists, k + 1);
                const auto count = static_cast<uint32_t>(end - begin);
                bytes.append(reinterpret_cast<const char*>(&count), sizeof(count));
                for (uint64_t item = begin; item < end; ++item) {
                    appendElement(bytes, depth + 1, item);
                }
                break;
            }
        }
    }

private:
    static uint8_t tagAt(const net::proto::ColumnarListLevel& level, uint64_t i) {
        return level.mixed() ? level.tags[i] : level.onlyTag;
    }

    const net::proto::ColumnarListValues& _values;
    std::vector<std::vector<uint64_t>> _ranks;
};

inline bool present(const net::proto::ColumnarColumn& column, uint64_t row) {
    return !column.optional || ((column.validity[row / 64] >> (row % 64)) & 1u) != 0;
}

inline ColumnValues valuesOf(const net::proto::ColumnarColumn& column) {
    ColumnValues values;
    std::optional<ColumnarListReader> lists;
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
                } else if constexpr (std::is_same_v<Rows, net::proto::ColumnarListValues>) {
                    if (!lists) {
                        lists.emplace(rows);
                    }
                    std::string bytes;
                    lists->appendElement(bytes, 0, r);
                    values.emplace_back(std::move(bytes));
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
