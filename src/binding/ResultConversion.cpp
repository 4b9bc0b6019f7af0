#include "binding/ResultConversion.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include "common/DispatchErrors.h"
#include "binding/ColumnFamilies.h"
#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/DefaultInitAllocator.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/ColumnAllocatorMap.h"
#include "storage/memory/LocalMemory.h"
#include "net/quorix_proto_decoder/DataframeLayout.h"

namespace nb = nanobind;

namespace pybindings {

namespace {


template <typename T>
struct Type {
    using type = T;
};

// -- accumulation --------------------------------------------------------------------------------

// Calls visit(Type<T>{}) for the element type T of a vector column that can be appended (one
// whose element type has a family); raises the dispatch errors otherwise.
template <typename Visit>
void visitAppendableVector(const db::Column* column, Visit&& visit) {
    const uint8_t container = db::getContainerKindOf(column->getKind());
    if (container < 1 || container > 4) {
        throwUnknownContainerKind();
    }
    if (container != static_cast<uint8_t>(db::ContainerKind::Vector)) {
        throwUnsupportedColumnOperation(column->getTypeName());
    }
    bool appendable = false;
    visitColumnClass(const_cast<db::Column*>(column), [&]<typename ColumnT>(ColumnT*) {
        using T = typename ColumnT::Element;
        if constexpr (IS_VECTOR_CLASS<ColumnT> && familyOf<T>() != Family::None) {
            appendable = true;
            visit(Type<T> {});
        }
    });
    if (!appendable) {
        throwUnsupportedColumnOperation(column->getTypeName());
    }
}

}  // namespace

void initResultColumns(const db::Dataframe* first, db::Dataframe* result,
                       db::DataframeManager* manager, db::LocalMemory* memory,
                       std::vector<std::string>* names) {
    // Reserved up front: the result's names are views into these strings, which must not move.
    names->reserve(first->size());
    for (const db::NamedColumn* delivered : first->getColumns()) {
        const db::Column* source = delivered->getColumn();
        db::Column* column = memory->getAllocatorMap().get(source->getKind())();
        db::NamedColumn* named = db::NamedColumn::create(manager, column, manager->allocTag());
        named->rename(names->emplace_back(delivered->getName()));
        result->addColumn(named);
        if (db::getContainerKindOf(source->getKind()) ==
            static_cast<uint8_t>(db::ContainerKind::Const)) {
            column->assign(source);
        }
    }
}

namespace {

// Appends the elements of `source` to `target`. Elements whose storage skips initialisation
// (integers, doubles, enums, pointers) are copied with memcpy, growing the array by hand: the
// vector's own range insertion and reallocation would construct them one at a time through the
// allocator, several times slower than a bulk copy. The array grows fourfold rather than
// twofold: a result of many dataframes then copies a third as many bytes while growing, into
// less fresh memory, and the room it leaves unfilled is never touched, so it costs no resident
// memory.
template <typename T, typename Allocator>
void appendElements(const std::vector<T, Allocator>& source, std::vector<T, Allocator>& target) {
    if constexpr (std::is_same_v<Allocator, db::DefaultInitAllocator<T>> &&
                  std::is_trivially_copyable_v<T>) {
        const size_t kept = target.size();
        const size_t added = source.size();
        if (added == 0) {
            return;
        }
        if (target.capacity() - kept < added) {
            std::vector<T, Allocator> grown;
            grown.reserve(std::max(kept + added, 4 * target.capacity()));
            grown.resize(kept + added);  // left uninitialised, overwritten below
            if (kept > 0) {
                std::memcpy(grown.data(), target.data(), kept * sizeof(T));
            }
            target.swap(grown);
        } else {
            target.resize(kept + added);
        }
        std::memcpy(target.data() + kept, source.data(), added * sizeof(T));
    } else {
        target.insert(target.end(), source.begin(), source.end());
    }
}

// Gives the rows of `from` to `to` when `to` has none yet - the result of a query that arrives
// as one dataframe, and the first dataframe of any result - by exchanging their element arrays:
// nothing is copied, and `from` is left empty, as the query driver leaves a delivered dataframe.
// Otherwise appends them.
void takeOrAppendColumn(db::Column* from, db::Column* to) {
    visitAppendableVector(from, [&]<typename T>(Type<T>) {
        auto& source = static_cast<db::ColumnVector<T>*>(from)->getRaw();
        auto& target = static_cast<db::ColumnVector<T>*>(to)->getRaw();
        if (target.empty()) {
            target.swap(source);
            source.clear();
        } else {
            appendElements(source, target);
        }
    });
}

}  // namespace

void appendDataframe(const db::Dataframe* delivered, db::Dataframe* result) {
    const auto& sources = delivered->getColumns();
    const auto& targets = result->getColumns();
    // Every dataframe of a query must have the first one's columns; anything else would write
    // past the result's columns or through the wrong type.
    if (sources.size() != targets.size()) {
        net::proto::throwColumnCountDiffers(sources.size(), targets.size());
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        // The delivered dataframe is cleared once this returns, so its rows may be taken.
        db::Column* from = sources[i]->getColumn();
        db::Column* to = targets[i]->getColumn();
        if (from->getKind() != to->getKind()) {
            net::proto::throwColumnClassDiffers(i, from->getTypeName(), to->getTypeName());
        }
        if (to->getContainerKind() == db::ContainerKind::Const) {
            continue;  // a constant keeps the first dataframe's value
        }
        takeOrAppendColumn(from, to);
    }
}

// -- conversion ----------------------------------------------------------------------------------

namespace {

// Steals a new reference; raises the pending Python error when creation failed.
nb::object steal(PyObject* object) {
    if (object == nullptr) {
        throw nb::python_error();
    }
    return nb::steal(object);
}

PyObject* newStr(std::string_view text) {
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str == nullptr) {
        throw nb::python_error();
    }
    return str;
}

// A list of `n` items, item i made by make(i) as a new reference.
template <typename Make>
nb::object makeList(size_t n, Make&& make) {
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        NB_LIST_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), make(i));
    }
    return list;
}

// A list holding the same object n times.
nb::object repeatedList(const nb::object& item, size_t n) {
    return makeList(n, [&](size_t) { return nb::object(item).release().ptr(); });
}

// A 1-D NumPy array that owns `values` (moved to the heap, freed with the array).
template <typename Scalar, typename Vector>
nb::object ownedArray(Vector&& values) {
    auto heap = std::make_unique<std::decay_t<Vector>>(std::forward<Vector>(values));
    auto* data = heap->data();
    const size_t size = heap->size();
    nb::capsule owner(heap.get(), [](void* p) noexcept { delete static_cast<std::decay_t<Vector>*>(p); });
    heap.release();
    return nb::ndarray<nb::numpy, Scalar, nb::ndim<1>>(data, {size}, owner).cast();
}

// A new uint64 array of the values, widened or unwrapped.
template <typename Source, typename Get>
nb::object uint64ArrayOf(const Source& rows, Get get) {
    std::vector<uint64_t> values;
    values.reserve(rows.size());
    for (const auto& row : rows) {
        values.push_back(static_cast<uint64_t>(get(row)));
    }
    return ownedArray<uint64_t>(std::move(values));
}

template <typename Scalar>
nb::object repeatedArray(Scalar value, size_t n) {
    return ownedArray<Scalar>(std::vector<Scalar>(n, value));
}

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

private:
    nb::object _empty;
    nb::object _float32;
};

PyObject* newBool(bool value) { return nb::bool_(value).release().ptr(); }
PyObject* newNone() { return nb::none().release().ptr(); }

template <typename T, typename Convert>
PyObject* optionalItem(const std::optional<T>& value, Convert convert) {
    return value ? convert(*value) : newNone();
}

PyObject* valueTypeName(db::ValueType type) {
    if (const auto name = db::getValueTypeName(type)) {
        return newStr(*name);
    }
    return newStr(fmt::format("Unknown({})", static_cast<unsigned>(type)));
}

// The keys and values an entity-list row is made of, created once per column.
struct EntityListStrings {
    nb::object type = steal(PyUnicode_InternFromString("type"));
    nb::object id = steal(PyUnicode_InternFromString("id"));
    nb::object edge = steal(PyUnicode_InternFromString("edge"));
    nb::object node = steal(PyUnicode_InternFromString("node"));
};

PyObject* entityListItem(const db::EntityList& list, const EntityListStrings& s) {
    return makeList(list.size(), [&](size_t i) {
               const db::EntityListEntry& entry = list[i];
               nb::dict item;
               item[s.type] = entry.isEdge() ? s.edge : s.node;
               item[s.id] = steal(PyLong_FromUnsignedLongLong(entry.id));
               return item.release().ptr();
           })
        .release()
        .ptr();
}

PyObject* listValueItem(db::ListView list, size_t depth);

PyObject* listElementItem(db::ListElementView element, size_t depth) {
    switch (element.getTag()) {  // throws FatalException for an unknown tag
        case db::ListBufferTypeTag::Int64:
            return steal(PyLong_FromLongLong(element.getValue<long>())).release().ptr();
        case db::ListBufferTypeTag::UInt64:
            return steal(PyLong_FromUnsignedLongLong(element.getValue<unsigned long>()))
                .release()
                .ptr();
        case db::ListBufferTypeTag::Double:
            return steal(PyFloat_FromDouble(element.getValue<double>())).release().ptr();
        case db::ListBufferTypeTag::Bool:
            return newBool(element.getValue<db::CustomBool>().isTrue());
        case db::ListBufferTypeTag::String:
            return newStr(element.getValue<std::string_view>());
        case db::ListBufferTypeTag::Embedding: {
            const Embedding floats = element.getValue<Embedding>();
            return makeList(floats.size(), [&](size_t i) {
                       return steal(PyFloat_FromDouble(floats[i])).release().ptr();
                   })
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
PyObject* listValueItem(db::ListView list, size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        throw QuorixException(
            fmt::format("List value nested deeper than {} levels", db::MAX_LIST_NESTING));
    }
    return makeList(list.size, [&](size_t i) { return listElementItem(list[i], depth); })
        .release()
        .ptr();
}

struct Converted {
    nb::object data;
    const char* dtype;
};

[[noreturn]] void throwUnhandledKind(const db::Column* column) {
    throw QuorixException(
        fmt::format("dataframeToNumpy: unhandled column kind: {}", column->getTypeName()));
}

// The Python form of one optional value: None, or convert(value).
template <typename T>
PyObject* optionalValue(const std::optional<T>& value) {
    if constexpr (std::is_same_v<T, long>) {
        return optionalItem(value, [](long v) { return steal(PyLong_FromLongLong(v)).release().ptr(); });
    } else if constexpr (std::is_same_v<T, unsigned long>) {
        return optionalItem(value, [](unsigned long v) {
            return steal(PyLong_FromUnsignedLongLong(v)).release().ptr();
        });
    } else if constexpr (std::is_same_v<T, double>) {
        return optionalItem(value, [](double v) { return steal(PyFloat_FromDouble(v)).release().ptr(); });
    } else if constexpr (std::is_same_v<T, db::CustomBool>) {
        return optionalItem(value, [](db::CustomBool v) { return newBool(v.isTrue()); });
    } else {
        static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>);
        return optionalItem(value, [](const T& v) { return newStr(v); });
    }
}

// A vector column's rows, by the family of its element type. int64, uint64 and float64 columns
// move their storage into the NumPy array (the column is left empty).
template <typename ColumnT>
Converted convertVector(ColumnT* column) {
    using T = typename ColumnT::Element;
    constexpr Family family = familyOf<T>();
    constexpr bool optional = OptionalBase<T>::optional;
    const char* dtype = dtypeOf<T>();
    auto& rows = column->getRaw();
    if constexpr (optional && family == Family::Embedding) {
        const EmbeddingArrays arrays;
        return {makeList(rows.size(),
                         [&](size_t i) {
                             return optionalItem(rows[i],
                                                 [&](Embedding e) { return arrays.copyOf(e); });
                         }),
                dtype};
    } else if constexpr (optional && family != Family::None) {
        return {makeList(rows.size(), [&](size_t i) { return optionalValue(rows[i]); }), dtype};
    } else if constexpr (family == Family::Int64) {
        return {ownedArray<int64_t>(std::move(rows)), dtype};
    } else if constexpr (family == Family::UInt64) {
        return {ownedArray<uint64_t>(std::move(rows)), dtype};
    } else if constexpr (family == Family::Double) {
        return {ownedArray<double>(std::move(rows)), dtype};
    } else if constexpr (family == Family::Id) {
        return {uint64ArrayOf(rows, [](auto id) { return id.getValue(); }), dtype};
    } else if constexpr (family == Family::Bool) {
        // An empty column may have no storage at all: memcpy from a null pointer is undefined
        // even for no bytes.
        std::vector<uint8_t> bytes(rows.size());
        if (!rows.empty()) {
            std::memcpy(bytes.data(), rows.data(), rows.size());
        }
        return {ownedArray<uint8_t>(std::move(bytes)), dtype};
    } else if constexpr (family == Family::String) {
        return {makeList(rows.size(), [&](size_t i) { return newStr(rows[i]); }), dtype};
    } else if constexpr (family == Family::ValueTypeName) {
        return {makeList(rows.size(), [&](size_t i) { return valueTypeName(rows[i]); }), dtype};
    } else if constexpr (family == Family::Embedding) {
        const EmbeddingArrays arrays;
        return {makeList(rows.size(), [&](size_t i) { return arrays.copyOf(rows[i]); }), dtype};
    } else if constexpr (family == Family::EntityList) {
        const EntityListStrings strings;
        return {makeList(rows.size(), [&](size_t i) { return entityListItem(rows[i], strings); }),
                dtype};
    } else if constexpr (family == Family::List) {
        return {makeList(rows.size(), [&](size_t i) { return listValueItem(rows[i], 1); }), dtype};
    } else if constexpr (family == Family::ListElement) {
        return {makeList(rows.size(), [&](size_t i) { return listElementItem(rows[i], 1); }),
                dtype};
    } else {
        throwUnhandledKind(column);  // node-ID lists and the internal classes
    }
}

// A constant's value repeated for each of `rowCount` rows, by the family of its element type.
// The list forms repeat one object.
template <typename ColumnT>
Converted convertConstant(ColumnT* column, size_t rowCount) {
    using T = typename ColumnT::Element;
    constexpr Family family = familyOf<T>();
    const char* dtype = dtypeOf<T>();
    if constexpr (OptionalBase<T>::optional) {
        throwUnhandledKind(column);  // optional constants have no conversion
    } else if constexpr (family == Family::Null) {
        return {repeatedList(nb::none(), rowCount), dtype};
    } else {
        const T& value = column->getRaw();
        if constexpr (family == Family::Int64) {
            return {repeatedArray<int64_t>(value, rowCount), dtype};
        } else if constexpr (family == Family::UInt64) {
            return {repeatedArray<uint64_t>(value, rowCount), dtype};
        } else if constexpr (family == Family::Id) {
            return {repeatedArray<uint64_t>(value.getValue(), rowCount), dtype};
        } else if constexpr (family == Family::Double) {
            return {repeatedArray<double>(value, rowCount), dtype};
        } else if constexpr (family == Family::Bool) {
            return {repeatedArray<uint8_t>(value.getByte(), rowCount), dtype};
        } else if constexpr (family == Family::String) {
            return {repeatedList(steal(newStr(value)), rowCount), dtype};
        } else if constexpr (family == Family::Embedding) {
            return {repeatedList(steal(EmbeddingArrays().copyOf(value)), rowCount), dtype};
        } else if constexpr (family == Family::List) {
            return {repeatedList(steal(listValueItem(value, 1)), rowCount), dtype};
        } else {
            throwUnhandledKind(column);
        }
    }
}

Converted convertColumn(db::Column* column, size_t rowCount) {
    std::optional<Converted> converted;
    const bool known = visitColumnClass(column, [&]<typename ColumnT>(ColumnT* typed) {
        if constexpr (IS_VECTOR_CLASS<ColumnT>) {
            converted = convertVector(typed);
        } else {
            converted = convertConstant(typed, rowCount);
        }
    });
    if (!known) {
        throwUnhandledKind(column);
    }
    return *converted;
}

}  // namespace

// -- what the conversion makes -------------------------------------------------------------------

namespace {

// Sizes of CPython 3.13 and NumPy 2 objects on a 64-bit machine, with their allocator's
// rounding, as tracemalloc measures them.
constexpr uint64_t PY_SLOT = 8;          // a list's pointer to an item
constexpr uint64_t PY_LIST = 56;         // an empty list, with its GC header
constexpr uint64_t PY_INT = 40;          // an int beyond the cached small ones (up to 2^64)
constexpr uint64_t PY_FLOAT = 24;
constexpr uint64_t PY_ENTITY_DICT = 184; // {"type": ..., "id": ...}
constexpr uint64_t NUMPY_ARRAY = 128;    // a 1-D array object with its shape, without its data
// A str of `bytes` UTF-8 bytes: one byte a character when ASCII, else at most four.
uint64_t pyStrBytes(std::string_view text) {
    return common::utf8::isAscii(text) ? 41 + text.size() : 60 + 4 * text.size();
}

uint64_t pyListItemsBytes(db::ListView list, size_t depth);

uint64_t pyListElementBytes(db::ListElementView element, size_t depth) {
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

uint64_t pyListItemsBytes(db::ListView list, size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        return 0;  // refused by the conversion
    }
    uint64_t bytes = PY_LIST;
    for (const db::ListElementView& element : list) {
        bytes += PY_SLOT + pyListElementBytes(element, depth);
    }
    return bytes;
}

// The object made of one value of element type T (an optional's value when present).
template <typename T>
uint64_t pyValueBytes(const T& value) {
    constexpr Family family = familyOf<T>();
    if constexpr (OptionalBase<T>::optional) {
        return value ? pyValueBytes(*value) : 0;
    } else if constexpr (family == Family::Int64 || family == Family::UInt64 ||
                         family == Family::Id) {
        return PY_INT;
    } else if constexpr (family == Family::Double) {
        return PY_FLOAT;
    } else if constexpr (family == Family::String) {
        return pyStrBytes(value);
    } else if constexpr (family == Family::ValueTypeName) {
        return 41 + 16;
    } else if constexpr (family == Family::Embedding) {
        return NUMPY_ARRAY + value.size_bytes();
    } else if constexpr (family == Family::EntityList) {
        return PY_LIST + value.size() * (PY_SLOT + PY_ENTITY_DICT + PY_INT);
    } else if constexpr (family == Family::List) {
        return pyListItemsBytes(value, 1);
    } else if constexpr (family == Family::ListElement) {
        return pyListElementBytes(value, 1);
    } else {
        return 0;  // bools are shared; None; classes the conversion refuses
    }
}

template <typename ColumnT>
uint64_t pyColumnBytes(ColumnT* column, bool withConstants) {
    using T = typename ColumnT::Element;
    constexpr Family family = familyOf<T>();
    if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
        // One object, repeated.
        return withConstants && family != Family::Null && !OptionalBase<T>::optional
                   ? NUMPY_ARRAY + pyValueBytes(column->getRaw())
                   : 0;
    } else {
        const auto& rows = column->getRaw();
        if constexpr (!OptionalBase<T>::optional &&
                      (family == Family::Int64 || family == Family::UInt64 ||
                       family == Family::Double)) {
            return 0;  // the column's storage becomes the array's
        } else if constexpr (!OptionalBase<T>::optional && family == Family::Id) {
            return sizeof(uint64_t) * rows.size();
        } else if constexpr (!OptionalBase<T>::optional && family == Family::Bool) {
            return rows.size();
        } else if constexpr (family == Family::NodeIdList || family == Family::None) {
            return 0;  // refused by the conversion
        } else {
            uint64_t bytes = PY_LIST + PY_SLOT * rows.size();
            for (const T& row : rows) {
                bytes += pyValueBytes(row);
            }
            return bytes;
        }
    }
}

}  // namespace

uint64_t pythonObjectBytes(const db::Dataframe& dataframe, bool withConstants) {
    uint64_t bytes = 0;
    for (const db::NamedColumn* named : dataframe.getColumns()) {
        bytes += NUMPY_ARRAY + 2 * (41 + named->getName().size());  // the column and its keys
        visitColumnClass(named->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
            bytes += pyColumnBytes(typed, withConstants);
        });
    }
    return bytes;
}

nb::dict dataframeToNumpy(db::Dataframe* result, size_t rowCount) {
    nb::dict data;
    nb::dict dtypes;
    for (const db::NamedColumn* named : result->getColumns()) {
        const std::string_view name = named->getName();
        nb::object key = name.empty()
                             ? steal(newStr(fmt::format("${}", named->getTag().getValue())))
                             : steal(newStr(name));
        Converted converted = convertColumn(named->getColumn(), rowCount);
        data[key] = converted.data;
        dtypes[key] = steal(PyUnicode_InternFromString(converted.dtype));
    }
    nb::dict out;
    out["data"] = data;
    out["dtypes"] = dtypes;
    return out;
}

}  // namespace pybindings
