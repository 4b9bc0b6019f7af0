#pragma once

// The Null constant (a property without a value): None on every row; Arrow's null array.

#include <cstdint>
#include <memory>

#include "binding/families/FamilyBase.h"

namespace pybindings {

struct NullFamily : FamilyBase<NullFamily> {
    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT*, size_t rows) {
        return py::repeatedList(py::nb::none(), rows);
    }
    template <typename T>
    static uint64_t pyConstantBytes(const T&) {
        return 0;  // None is shared
    }

    template <typename ColumnT>
    static std::shared_ptr<arrow::Array> arrowOfConstant(const typename ColumnT::Element&,
                                                         size_t rows, std::string_view,
                                                         int64_t) {
        return arrow::nullArray(rows);
    }
};

template <>
struct FamilySelect<Family::Null> {
    using type = NullFamily;
};

}  // namespace pybindings
