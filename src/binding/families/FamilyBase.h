#pragma once

// What a column family does, and what it does unless its own file says otherwise.
//
// Each family of the column-class table (the family column of net::proto::COLUMN_CLASS_TABLE)
// is one struct in one file of families/, derived from FamilyBase<itself>, holding everything a
// column of the family becomes:
//
//   query()        pyVector(column)            a vector's rows as NumPy or Python objects
//                  pyConstant(column, rows)    a constant's value repeated on `rows` rows
//                  PyItems                     the object of one value (optionals: None when
//                                              absent), made once a column
//                  pyValueBytes, pyVectorBytes, pyConstantBytes
//                                              the Python objects' bytes, for the result limit
//                  pyOfColumnar, pyColumnarBytes (strings) the same for the rows the decoder
//                                              wrote columnar (ColumnarOutput::Strings)
//   query_arrow()  arrowOfRows<T>(rows, ...)   the array of rows (a vector's or a constant's)
//                  arrowOfVector, arrowOfConstant
//                                              one column's array, its text checked
//                  arrowOfColumnar(column, ...) the array of rows the decoder wrote columnar
//                  DEFERRED, deferredRows      list values, whose arrays finish() makes
//                  ARRAYS, copiedVectorBytes, repeatedConstantBytes
//                                              what the arrays allocate, for the result limit
//
// The members are static and chosen at compile time (FamilyOf<T>), so that no call in a loop
// over rows is virtual. A family declares itself to FamilyOf by a FamilySelect specialisation
// in its own file; families/Families.h includes every family file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "binding/ArrowArray.h"
#include "binding/ColumnFamilies.h"
#include "binding/RowArrays.h"
#include "binding/families/PyObjects.h"
#include "net/quorix_proto_results/ColumnarRows.h"

namespace pybindings {

// The bytes of the validity bitmap of `rows` values of element type T (none unless optional).
template <typename T>
constexpr uint64_t validityBytes(uint64_t rows) {
    return OptionalBase<T>::optional ? (rows + 7) / 8 : 0;
}

template <typename Self>
struct FamilyBase {
    // -- query(): NumPy arrays and Python objects --------------------------------------------

    // A vector column's rows as a list of Self::PyItems' objects, None for an absent optional
    // value; a family without PyItems has no Python form.
    template <typename ColumnT>
    static py::nb::object pyVector(ColumnT* column) {
        using T = typename ColumnT::Element;
        if constexpr (requires { typename Self::PyItems; }) {
            const auto& rows = column->getRaw();
            const typename Self::PyItems items;
            if constexpr (OptionalBase<T>::optional) {
                return py::makeList(rows.size(),
                                    [&](size_t i) { return py::optionalItem(rows[i], items); });
            } else {
                return py::makeList(rows.size(), [&](size_t i) { return items(rows[i]); });
            }
        } else {
            py::throwUnhandledKind(column);
        }
    }

    // A constant's value (never optional) repeated for each of `rows` rows.
    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t) {
        py::throwUnhandledKind(column);
    }

    // The object made of one (present) value.
    template <typename T>
    static uint64_t pyValueBytes(const T&) {
        return 0;
    }

    // The objects made of a vector column's rows: a list and the object of each present value.
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT* column) {
        const auto& rows = column->getRaw();
        uint64_t bytes = py::PY_LIST + py::PY_SLOT * rows.size();
        for (const auto& row : rows) {
            if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
                bytes += row ? Self::pyValueBytes(*row) : 0;
            } else {
                bytes += Self::pyValueBytes(row);
            }
        }
        return bytes;
    }

    // The objects made of a constant's value (never optional): one, repeated.
    template <typename T>
    static uint64_t pyConstantBytes(const T& value) {
        return py::NUMPY_ARRAY + Self::pyValueBytes(value);
    }

    // -- query_arrow(): Arrow arrays ---------------------------------------------------------

    // Whether the family's arrays wait for finish() (their types depend on every batch).
    static constexpr bool DEFERRED = false;
    // The arrays a column of the family is made of when its batch is added.
    static constexpr uint64_t ARRAYS = 1;

    // The array of rows of element type T (a vector's rows or a repeated constant).
    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows&, std::string_view name,
                                                     std::string_view typeName) {
        arrow::throwNoArrowType(name, typeName);
    }

    // The array of a vector column whose rows are in the dataframe; `name` and `firstRow` (the
    // result's row number of its first row) are for the text checks' errors.
    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfVector(ColumnT* column, std::string_view name,
                                                       int64_t /*firstRow*/) {
        return Self::template arrowOfRows<typename ColumnT::Element>(
            arrow::VectorRows<typename ColumnT::Container> {column->getRaw()}, name,
            ColumnT::TYPE_NAME);
    }

    // The array of a constant's value (the first dataframe's) repeated on `rows` rows.
    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfConstant(const typename ColumnT::Element& value,
                                                         size_t rows, std::string_view name,
                                                         int64_t /*firstRow*/) {
        using T = typename ColumnT::Element;
        return Self::template arrowOfRows<T>(arrow::RepeatedRows<T> {value, rows}, name,
                                             ColumnT::TYPE_NAME);
    }

    // The bytes the array of a vector column allocates beyond the storage it takes over
    // (columns decoded columnar hand all of their buffers over).
    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        const uint64_t count = column->getRaw().size();
        return columnar ? 0 : validityBytes<typename ColumnT::Element>(count) + 8 * count;
    }

    // copiedVectorBytes of a column of variable-length values: its validity, an offset of
    // OffsetT per row and one more, and what `contentBytes(row)` says each row's values take.
    template <typename OffsetT, typename ColumnT, typename ContentBytes>
    static uint64_t copiedVariableBytes(ColumnT* column, bool columnar,
                                        ContentBytes&& contentBytes) {
        if (columnar) {
            return 0;
        }
        const auto& rows = column->getRaw();
        const uint64_t count = rows.size();
        uint64_t contents = 0;
        for (const auto& row : rows) {
            contents += contentBytes(row);
        }
        return validityBytes<typename ColumnT::Element>(count) + sizeof(OffsetT) * (count + 1) +
               contents;
    }

    // The bytes the array of a constant repeated on `rows` rows holds.
    template <typename T>
    static uint64_t repeatedConstantBytes(const T&, uint64_t rows) {
        return validityBytes<T>(rows) + sizeof(int64_t);
    }
};

// The family struct of each family of the table: a family's file specialises it.
template <Family F>
struct FamilySelect;

// The classes the table has no row for (internal ones the wire never carries): no conversion.
struct NoFamily : FamilyBase<NoFamily> {
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT*) {
        return 0;  // refused by the conversion
    }
};
template <>
struct FamilySelect<Family::None> {
    using type = NoFamily;
};

}  // namespace pybindings
