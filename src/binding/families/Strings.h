#pragma once

// The string families: strings (utf8 arrays, large_utf8 when their characters pass 2 GiB; str
// objects) and value-type names (the names of db::ValueType values, as strings). Arrow's utf8
// must be valid UTF-8: the strings of a column are checked as its array is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "binding/ArrowText.h"
#include "binding/ColumnarArrays.h"
#include "binding/families/FamilyBase.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings {

struct StringFamily : FamilyBase<StringFamily> {
    struct PyItems {
        PyObject* operator()(std::string_view v) const { return py::newStr(v); }
    };

    // The rows of a string column that the decoder wrote columnar, in `parts` (one a
    // dataframe, in order), as one list of str objects made straight from the characters
    // (None for an absent optional value). Each part's buffers are freed once its rows are
    // made. A value that is not UTF-8 raises the decoder's UnicodeDecodeError, at the first
    // such row, as the classic column's conversion does.
    static py::nb::object pyOfColumnar(std::vector<net::proto::ColumnarColumn>& parts) {
        size_t total = 0;
        for (const net::proto::ColumnarColumn& part : parts) {
            total += part.rows;
        }
        py::nb::object list = py::steal(PyList_New(static_cast<Py_ssize_t>(total)));
        // Out of the collector's sight while it holds empty slots: the GIL breaks below let
        // other threads run, and one of them may walk the objects the collector tracks
        // (gc.get_objects()). Tracked again once full.
        PyObject_GC_UnTrack(list.ptr());
        py::GilBreaks breaks;
        Py_ssize_t at = 0;
        for (net::proto::ColumnarColumn& part : parts) {
            auto& strings = std::get<net::proto::ColumnarStrings>(part.data);
            const char* chars = strings.chars.data();
            const auto fill = [&](const auto* offsets) {
                for (uint64_t row = 0; row < part.rows; ++row, ++at) {
                    breaks.tick();
                    PyObject* item;
                    if (part.optional && ((part.validity[row / 64] >> (row % 64)) & 1) == 0) {
                        Py_INCREF(Py_None);
                        item = Py_None;
                    } else {
                        const auto begin = static_cast<size_t>(offsets[row]);
                        const auto end = static_cast<size_t>(offsets[row + 1]);
                        item = py::newStrOfUtf8(chars + begin, end - begin);
                    }
                    NB_LIST_SET_ITEM(list.ptr(), at, item);
                }
            };
            if (strings.offsets.wide) {
                fill(strings.offsets.offsets64.data());
            } else {
                fill(strings.offsets.offsets32.data());
            }
            part = net::proto::ColumnarColumn {};
        }
        PyObject_GC_Track(list.ptr());
        return list;
    }
    // The objects pyOfColumnar() makes of one part, as pyVectorBytes() counts a vector's.
    static uint64_t pyColumnarBytes(const net::proto::ColumnarColumn& part) {
        const auto& strings = std::get<net::proto::ColumnarStrings>(part.data);
        uint64_t bytes = py::PY_LIST + py::PY_SLOT * part.rows;
        const auto count = [&](const auto* offsets) {
            for (uint64_t row = 0; row < part.rows; ++row) {
                if (part.optional && ((part.validity[row / 64] >> (row % 64)) & 1) == 0) {
                    continue;
                }
                const auto begin = static_cast<size_t>(offsets[row]);
                const auto end = static_cast<size_t>(offsets[row + 1]);
                bytes += py::pyStrBytes({strings.chars.data() + begin, end - begin});
            }
        };
        if (strings.offsets.wide) {
            count(strings.offsets.offsets64.data());
        } else {
            count(strings.offsets.offsets32.data());
        }
        return bytes;
    }

    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedList(py::steal(py::newStr(column->getRaw())), rows);
    }
    template <typename T>
    static uint64_t pyValueBytes(const T& value) {
        return py::pyStrBytes(value);
    }

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view,
                                                     std::string_view) {
        return arrow::stringArray(rows, [](const T& v) { return textOf(v); });
    }
    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfVector(ColumnT* column, std::string_view name,
                                                       int64_t firstRow) {
        auto array = arrowOfRows<typename ColumnT::Element>(
            arrow::VectorRows<typename ColumnT::Container> {column->getRaw()}, name,
            ColumnT::TYPE_NAME);
        arrow::requireValidStrings(*array, name, firstRow);
        return array;
    }
    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfConstant(const typename ColumnT::Element& value,
                                                         size_t rows, std::string_view name,
                                                         int64_t firstRow) {
        if (!arrow::constantTextIsValid(value)) {
            arrow::throwInvalidString(name, firstRow);
        }
        return FamilyBase::arrowOfConstant<ColumnT>(value, rows, name, firstRow);
    }
    // The decoder's offsets and characters taken over; its verdict on their text, and the rows
    // it left unchecked, checked.
    static std::shared_ptr<arrow::Array> arrowOfColumnar(net::proto::ColumnarColumn& column,
                                                         std::string_view name, int64_t firstRow) {
        auto& strings = std::get<net::proto::ColumnarStrings>(column.data);
        const std::optional<uint64_t> invalidRow = strings.invalidTextRow;
        const std::vector<uint64_t> uncheckedRows = std::move(strings.uncheckedTextRows);
        net::proto::ColumnarOffsets& offsets = strings.offsets;
        auto array = arrow::newArray(offsets.wide ? "U" : "u", static_cast<int64_t>(column.rows));
        arrow::addColumnarValidity(*array, column);
        if (offsets.wide) {
            arrow::addBuffer(*array, std::make_shared<arrow::Storage<int64_t>>(
                                         std::move(offsets.offsets64)));
        } else {
            arrow::addBuffer(*array, std::make_shared<arrow::Storage<int32_t>>(
                                         std::move(offsets.offsets32)));
        }
        arrow::addBuffer(*array, std::make_shared<arrow::Storage<char>>(std::move(strings.chars)));
        arrow::requireValidColumnarStrings(*array, invalidRow, uncheckedRows, name, firstRow);
        return array;
    }

    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        return copiedVariableBytes<int64_t>(column, columnar, [](const auto& row) {
            return uint64_t {textOf(row).value_or(std::string_view {}).size()};
        });
    }
    template <typename T>
    static uint64_t repeatedConstantBytes(const T& value, uint64_t rows) {
        const uint64_t perRow =
            sizeof(int64_t) + textOf(value).value_or(std::string_view {}).size();
        return validityBytes<T>(rows) + sizeof(int64_t) + rows * perRow;
    }
};

// The name of a value type, or "Unknown(<code>)".
inline std::string valueTypeText(db::ValueType type) {
    if (const auto name = db::getValueTypeName(type)) {
        return std::string(*name);
    }
    return fmt::format("Unknown({})", static_cast<unsigned>(type));
}

// Value-type names: vectors only, each name a str object, or a string of a utf8 array.
struct ValueTypeNameFamily : FamilyBase<ValueTypeNameFamily> {
    struct PyItems {
        PyObject* operator()(db::ValueType type) const {
            if (const auto name = db::getValueTypeName(type)) {
                return py::newStr(*name);
            }
            return py::newStr(fmt::format("Unknown({})", static_cast<unsigned>(type)));
        }
    };

    template <typename T>
    static uint64_t pyValueBytes(const T&) {
        return 41 + 16;
    }

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view name,
                                                     std::string_view typeName) {
        if constexpr (OptionalBase<T>::optional) {
            arrow::throwNoArrowType(name, typeName);
        } else {
            std::vector<std::string> texts;
            texts.reserve(rows.size());
            for (size_t row = 0; row < rows.size(); ++row) {
                texts.push_back(valueTypeText(rows[row]));
            }
            return arrow::stringArray(
                arrow::VectorRows<std::vector<std::string>> {texts},
                [](const std::string& v) { return std::optional<std::string_view>(v); });
        }
    }

    // Each name is made as a std::string first.
    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        return columnar ? 0
                        : (sizeof(std::string) + 2 * sizeof(int32_t) + 16) *
                              uint64_t {column->getRaw().size()};
    }
};

template <>
struct FamilySelect<Family::String> {
    using type = StringFamily;
};
template <>
struct FamilySelect<Family::ValueTypeName> {
    using type = ValueTypeNameFamily;
};

}  // namespace pybindings
