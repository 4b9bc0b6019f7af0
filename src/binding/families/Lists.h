#pragma once

// List values: List constants (a list value repeated on every row) and ListElement vectors (one
// list element per row: a number, bool, string, embedding or list). Nested Python lists in
// query(); in query_arrow() their Arrow type follows from the types seen at each depth over
// every batch, so their arrays wait for BatchSetBuilder::finish() (ArrowLists.h): a batch keeps
// their values columnar until then.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/ArrowLists.h"
#include "binding/ArrowText.h"
#include "binding/families/FamilyBase.h"
#include "storage/columns/ListView.h"

namespace pybindings {

namespace py {

PyObject* listValueItem(db::ListView list, size_t depth);

inline PyObject* listElementItem(db::ListElementView element, size_t depth) {
    switch (element.getTag()) {  // throws FatalException for an unknown tag
        case db::ListBufferTypeTag::Int64: return newInt(element.getValue<long>());
        case db::ListBufferTypeTag::UInt64: return newInt(element.getValue<unsigned long>());
        case db::ListBufferTypeTag::Double: return newFloat(element.getValue<double>());
        case db::ListBufferTypeTag::Bool:
            return newBool(element.getValue<db::CustomBool>().isTrue());
        case db::ListBufferTypeTag::String:
            return newStr(element.getValue<std::string_view>());
        case db::ListBufferTypeTag::Embedding: {
            const Embedding floats = element.getValue<Embedding>();
            return makeList(floats.size(), [&](size_t i) { return newFloat(floats[i]); })
                .release()
                .ptr();
        }
        case db::ListBufferTypeTag::List:
            return listValueItem(element.getValue<db::ListView>(), depth + 1);
    }
    db::throwUnknownListBufferTypeTag();
}

// The decoder never builds lists deeper than MAX_LIST_NESTING, so this recursion is bounded;
// the check keeps it so for any list storage.
inline PyObject* listValueItem(db::ListView list, size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        throw QuorixException(
            fmt::format("List value nested deeper than {} levels", db::MAX_LIST_NESTING));
    }
    return makeList(list.size, [&](size_t i) { return listElementItem(list[i], depth); })
        .release()
        .ptr();
}

uint64_t pyListItemsBytes(db::ListView list, size_t depth);

inline uint64_t pyListElementBytes(db::ListElementView element, size_t depth) {
    switch (element.getTag()) {
        case db::ListBufferTypeTag::Int64:
        case db::ListBufferTypeTag::UInt64: return PY_INT;
        case db::ListBufferTypeTag::Double: return PY_FLOAT;
        case db::ListBufferTypeTag::Bool: return 0;  // True and False are shared
        case db::ListBufferTypeTag::String:
            return pyStrBytes(element.getValue<std::string_view>());
        case db::ListBufferTypeTag::Embedding:
            return PY_LIST + element.getValue<Embedding>().size() * (PY_SLOT + PY_FLOAT);
        case db::ListBufferTypeTag::List:
            return pyListItemsBytes(element.getValue<db::ListView>(), depth + 1);
    }
    return PY_INT;
}

inline uint64_t pyListItemsBytes(db::ListView list, size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        return 0;  // refused by the conversion
    }
    uint64_t bytes = PY_LIST;
    for (const db::ListElementView& element : list) {
        bytes += PY_SLOT + pyListElementBytes(element, depth);
    }
    return bytes;
}

}  // namespace py

// What the list families share in query_arrow(): their arrays wait for finish(), and the
// classes that have no list values of their own (a vector of List values, a ListElement
// constant) have no Arrow form.
template <typename Self>
struct ListFamilyBase : FamilyBase<Self> {
    static constexpr bool DEFERRED = true;

    // Appends the rows of a vector column to `values`.
    template <typename ColumnT>
    static void deferredVector(ColumnT*, std::optional<net::proto::ColumnarColumn>&,
                               std::string_view name, int64_t, net::proto::ColumnarListValues&) {
        arrow::throwNoArrowType(name, ColumnT::TYPE_NAME);
    }
    // Appends a constant's value (the first dataframe's) repeated on `rows` rows to `values`;
    // sets `shape` when the values' own shape (on no rows: none) is not the column's type.
    template <typename ColumnT>
    static void deferredConstant(const typename ColumnT::Element&, size_t, std::string_view name,
                                 int64_t, net::proto::ColumnarListValues&, std::vector<uint8_t>&) {
        arrow::throwNoArrowType(name, ColumnT::TYPE_NAME);
    }
};

struct ListFamily : ListFamilyBase<ListFamily> {
    struct PyItems {
        PyObject* operator()(db::ListView list) const { return py::listValueItem(list, 1); }
    };

    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedList(py::steal(py::listValueItem(column->getRaw(), 1)), rows);
    }
    template <typename T>
    static uint64_t pyValueBytes(const T& value) {
        return py::pyListItemsBytes(value, 1);
    }

    template <typename ColumnT>
    static void deferredConstant(const typename ColumnT::Element& constant, size_t rows,
                                 std::string_view name, int64_t firstRow,
                                 net::proto::ColumnarListValues& values,
                                 std::vector<uint8_t>& shape) {
        if constexpr (std::is_same_v<ColumnT, db::ColumnConst<db::ListView>>) {
            if (!arrow::listItemsTextIsValid(constant)) {
                arrow::throwInvalidListString(name, firstRow);
            }
            arrow::appendListRows(values, constant, rows);
            if (rows == 0) {
                // Its type is the constant's all the same.
                net::proto::ColumnarListValues one;
                arrow::appendListRows(one, constant, 1);
                shape = one.shape();
            }
        } else {
            ListFamilyBase::deferredConstant<ColumnT>(constant, rows, name, firstRow, values,
                                                      shape);
        }
    }

    template <typename T>
    static uint64_t repeatedConstantBytes(const T& value, uint64_t rows) {
        const uint64_t perRow = sizeof(int32_t) + arrow::listItemsArrowBytes(value);
        return validityBytes<T>(rows) + sizeof(int64_t) + rows * perRow;
    }
};

struct ListElementFamily : ListFamilyBase<ListElementFamily> {
    struct PyItems {
        PyObject* operator()(db::ListElementView element) const {
            return py::listElementItem(element, 1);
        }
    };

    template <typename T>
    static uint64_t pyValueBytes(const T& value) {
        return py::pyListElementBytes(value, 1);
    }

    // The decoder's columnar values taken over, or the column's elements appended; their
    // strings checked.
    template <typename ColumnT>
    static void deferredVector(ColumnT* column, std::optional<net::proto::ColumnarColumn>& columnar,
                               std::string_view name, int64_t firstRow,
                               net::proto::ColumnarListValues& values) {
        if constexpr (std::is_same_v<ColumnT, db::ColumnVector<db::ListElementView>>) {
            if (columnar) {
                values = std::move(std::get<net::proto::ColumnarListValues>(columnar->data));
            } else {
                values.level(0);
                for (const db::ListElementView& element : column->getRaw()) {
                    arrow::appendListElement(values, element, 0);
                }
            }
            if (const auto invalid = arrow::firstInvalidListText(values)) {
                const auto at = firstRow + static_cast<int64_t>(invalid->row);
                if (invalid->rowIsString) {
                    arrow::throwInvalidString(name, at);
                }
                arrow::throwInvalidListString(name, at);
            }
        } else {
            ListFamilyBase::deferredVector(column, columnar, name, firstRow, values);
        }
    }

    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        using T = typename ColumnT::Element;
        if constexpr (std::is_same_v<T, db::ListElementView>) {
            if (columnar) {
                return 0;
            }
            const auto& rows = column->getRaw();
            uint64_t contents = 0;
            for (const T& row : rows) {
                contents += arrow::listElementArrowBytes(row);
            }
            return sizeof(db::ListElementView) * uint64_t {rows.size()} + contents;
        } else {
            return ListFamilyBase::copiedVectorBytes(column, columnar);
        }
    }
};

template <>
struct FamilySelect<Family::List> {
    using type = ListFamily;
};
template <>
struct FamilySelect<Family::ListElement> {
    using type = ListElementFamily;
};

}  // namespace pybindings
