#pragma once

// The fixed-width families: 64-bit numbers (Int64, UInt64, Double), ids (every id class, as
// uint64) and booleans. Their non-optional vectors become NumPy arrays; int64, uint64 and
// float64 vectors hand their storage over to the NumPy array or the Arrow array (the column is
// left empty), as optional ones do whose rows the decoder wrote columnar.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "binding/ColumnarArrays.h"
#include "binding/families/FamilyBase.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings {

// The Arrow format of family F's arrays (the table's), NUL-terminated.
template <Family F>
constexpr const char* arrowFormatOfFamily() {
    return net::proto::arrowFormatOf(F).data();  // a literal
}

// Int64, UInt64 and Double: values of C++ type Value, stored as Scalar, each a Python object of
// PY_BYTES bytes inside a list.
template <Family F, typename Value, typename Scalar, uint64_t PY_BYTES>
struct NumberFamily : FamilyBase<NumberFamily<F, Value, Scalar, PY_BYTES>> {
    using Base = FamilyBase<NumberFamily>;
    static constexpr const char* FORMAT = arrowFormatOfFamily<F>();

    struct PyItems {
        PyObject* operator()(Value v) const {
            if constexpr (std::is_same_v<Value, double>) {
                return py::newFloat(v);
            } else {
                return py::newInt(v);
            }
        }
    };

    template <typename ColumnT>
    static py::nb::object pyVector(ColumnT* column) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::pyVector(column);
        } else {
            return py::ownedArray<Scalar>(std::move(column->getRaw()));
        }
    }
    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedArray<Scalar>(column->getRaw(), rows);
    }
    template <typename T>
    static uint64_t pyValueBytes(const T&) {
        return PY_BYTES;
    }
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT* column) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::pyVectorBytes(column);
        } else {
            return 0;  // the column's storage becomes the array's
        }
    }

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view,
                                                     std::string_view) {
        if constexpr (OptionalBase<T>::optional) {
            return arrow::optionalFixedArray<Scalar>(FORMAT, rows);
        } else {
            return arrow::fixedArray<Scalar>(FORMAT, rows, [](Value v) { return v; });
        }
    }
    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfVector(ColumnT* column, std::string_view name,
                                                       int64_t firstRow) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::arrowOfVector(column, name, firstRow);
        } else {
            return arrow::movedArray(FORMAT, column);
        }
    }
    // Optional numbers, their 8-byte values and validity taken over.
    static std::shared_ptr<arrow::Array> arrowOfColumnar(net::proto::ColumnarColumn& column,
                                                         std::string_view, int64_t) {
        auto& numbers = std::get<net::proto::ColumnarNumbers>(column.data);
        auto array = arrow::newArray(FORMAT, static_cast<int64_t>(column.rows));
        arrow::addColumnarValidity(*array, column);
        arrow::addBuffer(*array,
                         std::make_shared<arrow::Storage<uint64_t>>(std::move(numbers.values)));
        return array;
    }

    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::copiedVectorBytes(column, columnar);
        } else {
            return 0;  // handed over
        }
    }
    template <typename T>
    static uint64_t repeatedConstantBytes(const T&, uint64_t rows) {
        return validityBytes<T>(rows) + sizeof(int64_t) + rows * 8;
    }
};

using Int64Family = NumberFamily<Family::Int64, long, int64_t, py::PY_INT>;
using UInt64Family = NumberFamily<Family::UInt64, unsigned long, uint64_t, py::PY_INT>;
using DoubleFamily = NumberFamily<Family::Double, double, double, py::PY_FLOAT>;

// The id classes (db::ID<...>, commit hashes), all as unsigned 64-bit numbers: vectors only.
struct IdFamily : FamilyBase<IdFamily> {
    template <typename ColumnT>
    static py::nb::object pyVector(ColumnT* column) {
        const auto& rows = column->getRaw();
        std::vector<uint64_t> values;
        values.reserve(rows.size());
        for (const auto& row : rows) {
            values.push_back(static_cast<uint64_t>(row.getValue()));
        }
        return py::ownedArray<uint64_t>(std::move(values));
    }
    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedArray<uint64_t>(column->getRaw().getValue(), rows);
    }
    template <typename T>
    static uint64_t pyValueBytes(const T&) {
        return py::PY_INT;
    }
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT* column) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return FamilyBase::pyVectorBytes(column);
        } else {
            return sizeof(uint64_t) * column->getRaw().size();  // a new uint64 array
        }
    }

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view name,
                                                     std::string_view typeName) {
        if constexpr (OptionalBase<T>::optional) {
            arrow::throwNoArrowType(name, typeName);
        } else {
            return arrow::fixedArray<uint64_t>(arrowFormatOfFamily<Family::Id>(), rows,
                                               [](T id) { return id.getValue(); });
        }
    }

    template <typename T>
    static uint64_t repeatedConstantBytes(const T&, uint64_t rows) {
        return validityBytes<T>(rows) + sizeof(int64_t) + rows * 8;
    }
};

// Booleans: a uint8 NumPy array, a bit-packed Arrow boolean array.
struct BoolFamily : FamilyBase<BoolFamily> {
    using Base = FamilyBase<BoolFamily>;

    struct PyItems {
        PyObject* operator()(db::CustomBool v) const { return py::newBool(v.isTrue()); }
    };

    template <typename ColumnT>
    static py::nb::object pyVector(ColumnT* column) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::pyVector(column);
        } else {
            // An empty column may have no storage at all: memcpy from a null pointer is
            // undefined even for no bytes.
            const auto& rows = column->getRaw();
            std::vector<uint8_t> bytes(rows.size());
            if (!rows.empty()) {
                std::memcpy(bytes.data(), rows.data(), rows.size());
            }
            return py::ownedArray<uint8_t>(std::move(bytes));
        }
    }
    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedArray<uint8_t>(column->getRaw().getByte(), rows);
    }
    // True and False are shared: no bytes of their own.
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT* column) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return Base::pyVectorBytes(column);
        } else {
            return column->getRaw().size();
        }
    }

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view,
                                                     std::string_view) {
        if constexpr (OptionalBase<T>::optional) {
            return arrow::boolArray(rows, [](const T& v) {
                return v ? std::optional<bool>(v->isTrue()) : std::nullopt;
            });
        } else {
            return arrow::boolArray(
                rows, [](db::CustomBool v) { return std::optional<bool>(v.isTrue()); });
        }
    }

    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        using T = typename ColumnT::Element;
        const uint64_t count = column->getRaw().size();
        return columnar ? 0 : validityBytes<T>(count) + (count + 7) / 8;
    }
    template <typename T>
    static uint64_t repeatedConstantBytes(const T&, uint64_t rows) {
        return validityBytes<T>(rows) + (rows + 7) / 8;
    }
};

template <>
struct FamilySelect<Family::Int64> {
    using type = Int64Family;
};
template <>
struct FamilySelect<Family::UInt64> {
    using type = UInt64Family;
};
template <>
struct FamilySelect<Family::Double> {
    using type = DoubleFamily;
};
template <>
struct FamilySelect<Family::Id> {
    using type = IdFamily;
};
template <>
struct FamilySelect<Family::Bool> {
    using type = BoolFamily;
};

}  // namespace pybindings
