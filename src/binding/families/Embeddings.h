#pragma once

// Embeddings (spans of float32): one NumPy float32 array per row; list<float32> in Arrow (a
// fixed_size_list candidate when every row has one length, decided over the batches by
// SchemaUnification).

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "binding/ColumnarArrays.h"
#include "binding/families/FamilyBase.h"

namespace pybindings {

namespace py {

// Makes the NumPy float32 arrays of embeddings, each owning a copy of its floats: numpy.empty,
// then one copy through the buffer protocol. Exporting a heap vector through nanobind's ndarray
// imports numpy and calls into it for every array, five times the cost, and an embedding column
// makes one array per row.
class EmbeddingArrays {
public:
    EmbeddingArrays() {
        const nb::module_ numpy = nb::module_::import_("numpy");
        _empty = numpy.attr("empty");
        _float32 = numpy.attr("float32");
    }

    PyObject* copyOf(Embedding floats) const {
        const nb::object count = steal(PyLong_FromSize_t(floats.size()));
        PyObject* args[] = {count.ptr(), _float32.ptr()};
        nb::object array = steal(PyObject_Vectorcall(_empty.ptr(), args, 2, nullptr));
        if (!floats.empty()) {
            Py_buffer view;
            if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
                throw nb::python_error();
            }
            const Py_ssize_t bytes = view.len;
            if (static_cast<size_t>(bytes) == floats.size_bytes()) {
                std::memcpy(view.buf, floats.data(), floats.size_bytes());
            }
            PyBuffer_Release(&view);
            if (static_cast<size_t>(bytes) != floats.size_bytes()) {
                throw QuorixException(fmt::format(
                    "numpy.empty({}, float32) gave a buffer of {} bytes", floats.size(), bytes));
            }
        }
        return array.release().ptr();
    }
    PyObject* operator()(Embedding floats) const { return copyOf(floats); }

private:
    nb::object _empty;
    nb::object _float32;
};

}  // namespace py

struct EmbeddingFamily : FamilyBase<EmbeddingFamily> {
    using PyItems = py::EmbeddingArrays;

    template <typename ColumnT>
    static py::nb::object pyConstant(ColumnT* column, size_t rows) {
        return py::repeatedList(py::steal(py::EmbeddingArrays().copyOf(column->getRaw())), rows);
    }
    template <typename T>
    static uint64_t pyValueBytes(const T& value) {
        return py::NUMPY_ARRAY + value.size_bytes();
    }

    static constexpr uint64_t ARRAYS = 2;  // the list and its floats

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view,
                                                     std::string_view) {
        return arrow::listArray<float>(rows, [](const T& v) { return floatsOf(v); }, "f",
                                       [](float v) { return v; });
    }
    // list<float32> over the decoder's floats; a fixed_size_list candidate when every row has
    // one length (a null row has none).
    static std::shared_ptr<arrow::Array> arrowOfColumnar(net::proto::ColumnarColumn& column,
                                                         std::string_view, int64_t) {
        auto& embeddings = std::get<net::proto::ColumnarEmbeddings>(column.data);
        if (embeddings.offsets.wide) {
            arrow::throwTooManyListItems(embeddings.floatBytes.size() / sizeof(float),
                                         arrow::ListItems::Items);
        }
        auto array = arrow::newArray("+l", static_cast<int64_t>(column.rows));
        arrow::addColumnarValidity(*array, column);
        const arrow::Storage<int32_t>& offsets = embeddings.offsets.offsets32;
        arrow::UniformWidth width;
        if (array->nullCount != 0) {
            width.nullRow();
        }
        for (size_t row = 0; row < column.rows && width.uniform(); ++row) {
            width.row(offsets[row + 1] - offsets[row]);
        }
        auto child = arrow::newArray("f", offsets.back());
        child->name = "item";
        arrow::addNoValidity(*child);
        arrow::addBuffer(*array, std::make_shared<arrow::Storage<int32_t>>(
                                     std::move(embeddings.offsets.offsets32)));
        arrow::addBuffer(*child,
                         std::make_shared<arrow::Storage<char>>(std::move(embeddings.floatBytes)));
        array->children.push_back(std::move(child));
        width.noteOn(*array);
        return array;
    }

    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        return copiedVariableBytes<int32_t>(column, columnar, [](const auto& row) {
            return uint64_t {floatsOf(row).value_or(Embedding {}).size_bytes()};
        });
    }
    template <typename T>
    static uint64_t repeatedConstantBytes(const T& value, uint64_t rows) {
        const uint64_t perRow =
            sizeof(int32_t) + floatsOf(value).value_or(Embedding {}).size_bytes();
        return validityBytes<T>(rows) + sizeof(int64_t) + rows * perRow;
    }
};

template <>
struct FamilySelect<Family::Embedding> {
    using type = EmbeddingFamily;
};

}  // namespace pybindings
