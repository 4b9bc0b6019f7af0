#include "binding/ResultConversion.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "binding/ColumnFamilies.h"
#include "binding/families/Families.h"
#include "common/DispatchErrors.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/DefaultInitAllocator.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/ColumnAllocatorMap.h"
#include "storage/memory/LocalMemory.h"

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

struct Converted {
    nb::object data;
    const char* dtype;
};

// A column's rows by its family (families/): a vector's, or a constant's value repeated for
// each of `rowCount` rows. Optional constants have no conversion.
template <typename ColumnT>
Converted convertTyped(ColumnT* column, size_t rowCount) {
    using T = typename ColumnT::Element;
    using Ops = FamilyOf<T>;
    if constexpr (IS_VECTOR_CLASS<ColumnT>) {
        return {Ops::pyVector(column), dtypeOf<T>()};
    } else if constexpr (OptionalBase<T>::optional) {
        py::throwUnhandledKind(column);
    } else {
        return {Ops::pyConstant(column, rowCount), dtypeOf<T>()};
    }
}

// `parts`: the column's rows as the decoder wrote them columnar (a string vector's), or null.
Converted convertColumn(db::Column* column, size_t rowCount,
                        std::vector<net::proto::ColumnarColumn>* parts) {
    std::optional<Converted> converted;
    const bool known = visitColumnClass(column, [&]<typename ColumnT>(ColumnT* typed) {
        using T = typename ColumnT::Element;
        if (parts == nullptr) {
            converted = convertTyped(typed, rowCount);
        } else if constexpr (IS_VECTOR_CLASS<ColumnT> && familyOf<T>() == Family::String) {
            converted = Converted {StringFamily::pyOfColumnar(*parts), dtypeOf<T>()};
        } else {
            py::throwUnhandledKind(column);
        }
    });
    if (!known) {
        py::throwUnhandledKind(column);
    }
    return *converted;
}

// What the conversion makes of a column, by its family. Constants are one object, repeated,
// counted when `withConstants`.
template <typename ColumnT>
uint64_t pyColumnBytes(ColumnT* column, bool withConstants) {
    using T = typename ColumnT::Element;
    using Ops = FamilyOf<T>;
    if constexpr (IS_VECTOR_CLASS<ColumnT>) {
        return Ops::pyVectorBytes(column);
    } else if constexpr (OptionalBase<T>::optional) {
        return 0;
    } else {
        return withConstants ? Ops::pyConstantBytes(column->getRaw()) : 0;
    }
}

}  // namespace

uint64_t pythonObjectBytes(const db::Dataframe& dataframe, bool withConstants) {
    return pythonObjectBytes(dataframe, {}, withConstants);
}

uint64_t pythonObjectBytes(const db::Dataframe& dataframe,
                           const net::proto::ColumnarColumns& columnar, bool withConstants) {
    uint64_t bytes = 0;
    const auto& columns = dataframe.getColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const db::NamedColumn* named = columns[i];
        bytes += py::NUMPY_ARRAY + 2 * (41 + named->getName().size());  // the column and its keys
        if (i < columnar.size() && columnar[i]) {
            bytes += StringFamily::pyColumnarBytes(*columnar[i]);
            continue;
        }
        visitColumnClass(named->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
            bytes += pyColumnBytes(typed, withConstants);
        });
    }
    return bytes;
}

void takeColumnarParts(net::proto::ColumnarColumns& columnar, ColumnarParts* parts) {
    if (parts->size() < columnar.size()) {
        parts->resize(columnar.size());
    }
    for (size_t i = 0; i < columnar.size(); ++i) {
        if (columnar[i] && columnar[i]->rows > 0) {
            (*parts)[i].push_back(std::move(*columnar[i]));
        }
        columnar[i].reset();
    }
}

nb::dict dataframeToNumpy(db::Dataframe* result, size_t rowCount, ColumnarParts* parts) {
    nb::dict data;
    nb::dict dtypes;
    const auto& columns = result->getColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const db::NamedColumn* named = columns[i];
        std::vector<net::proto::ColumnarColumn>* columnParts =
            parts != nullptr && i < parts->size() && !(*parts)[i].empty() ? &(*parts)[i] : nullptr;
        const std::string_view name = named->getName();
        nb::object key = name.empty()
                             ? py::steal(py::newStr(fmt::format("${}", named->getTag().getValue())))
                             : py::steal(py::newStr(name));
        Converted converted = convertColumn(named->getColumn(), rowCount, columnParts);
        data[key] = converted.data;
        dtypes[key] = py::steal(PyUnicode_InternFromString(converted.dtype));
    }
    nb::dict out;
    out["data"] = data;
    out["dtypes"] = dtypes;
    return out;
}

}  // namespace pybindings
