#include "binding/BatchSetBuilder.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "binding/ArrowBuffers.h"
#include "binding/ArrowLists.h"
#include "binding/ArrowText.h"
#include "binding/families/Families.h"
#include "binding/BatchCharges.h"
#include "binding/ColumnFamilies.h"
#include "binding/OwnedConstant.h"
#include "binding/SchemaUnification.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/ListView.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"
#include "net/quorix_proto_decoder/DataframeLayout.h"

namespace pybindings::arrow {

namespace {

// Calls visit(column as its class) for the vector or constant class of `column`.
template <typename Visit>
void visitColumn(db::Column* column, Visit&& visit) {
    if (!visitColumnClass(column, visit)) {
        throw QuorixException(
            fmt::format("A result column is a {}, which has no Arrow form", column->getTypeName()));
    }
}

std::string columnName(const db::NamedColumn* named) {
    const std::string_view name = named->getName();
    return name.empty() ? fmt::format("${}", named->getTag().getValue()) : std::string(name);
}

}  // namespace

void BatchSetBuilder::add(const db::Dataframe* dataframe, net::proto::ColumnarColumns columnar) {
    const auto& named = dataframe->getColumns();
    const bool first = !_started;
    if (first) {
        for (const db::NamedColumn* column : named) {
            ColumnInfo info {columnName(column), ""};
            requireValidColumnName(info.name);
            visitColumn(column->getColumn(), [&]<typename ColumnT>(ColumnT*) {
                const char* dtype = dtypeOf<typename ColumnT::Element>();
                info.dtype = dtype != nullptr ? dtype : std::string(ColumnT::TYPE_NAME);
            });
            _columns.push_back(std::move(info));
            _kinds.push_back(column->getColumn()->getKind());
            _typeNames.emplace_back(column->getColumn()->getTypeName());
        }
        _firstConstants.resize(named.size());
        _started = true;
    } else if (named.size() != _columns.size()) {
        net::proto::throwColumnCountDiffers(named.size(), _columns.size());
    }
    for (size_t i = 0; i < named.size(); ++i) {
        const db::Column* column = named[i]->getColumn();
        if (column->getKind() != _kinds[i]) {
            net::proto::throwColumnClassDiffers(i, column->getTypeName(), _typeNames[i]);
        }
    }
    if (first) {
        // Every batch repeats the first dataframe's constants, as query() does.
        for (size_t i = 0; i < named.size(); ++i) {
            visitColumn(named[i]->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
                if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
                    _firstConstants[i] =
                        std::make_shared<OwnedConstant<typename ColumnT::Element>>(typed->getRaw());
                }
            });
        }
    }
    columnar.resize(named.size());
    const size_t rows = net::proto::dataframeRows(*dataframe, columnar);
    if (rows == 0 && !_batches.empty()) {
        return;  // nothing to add; the result has a batch for its schema already
    }
    if (_placeholder) {
        // A batch with rows gives the schema now: the first dataframe's empty batch goes.
        _batches.clear();
        _pendingLists.clear();
        _placeholder = false;
    }
    _placeholder = rows == 0;
    const int64_t firstRow = _firstRow + _rows;

    // Charged before anything is allocated (worked out only when someone counts: it reads
    // every string of a column that is copied).
    if (_charge) {
        uint64_t bytes = ARRAY_BYTES + named.size() * sizeof(std::shared_ptr<Array>);
        for (size_t i = 0; i < named.size(); ++i) {
            visitColumn(named[i]->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
                using T = typename ColumnT::Element;
                using Ops = FamilyOf<T>;
                bytes += Ops::ARRAYS * ARRAY_BYTES;
                if constexpr (IS_VECTOR_CLASS<ColumnT>) {
                    bytes += Ops::copiedVectorBytes(typed, columnar[i].has_value());
                } else {
                    // The query driver charged 8 bytes a row for each constant already.
                    const uint64_t repeated = Ops::repeatedConstantBytes(
                        constantValue<T>(*_firstConstants[i]), static_cast<uint64_t>(rows));
                    bytes += repeated - std::min<uint64_t>(repeated, 8 * uint64_t {rows});
                }
            });
        }
        _charge(bytes);
    }

    auto batch = newArray("+s", static_cast<int64_t>(rows));
    batch->flags = 0;
    addNoValidity(*batch);
    for (size_t i = 0; i < named.size(); ++i) {
        db::Column* column = named[i]->getColumn();
        const std::string_view name = _columns[i].name;
        std::shared_ptr<Array> array;
        visitColumn(column, [&]<typename ColumnT>(ColumnT* typed) {
            using T = typename ColumnT::Element;
            using Ops = FamilyOf<T>;
            if constexpr (Ops::DEFERRED) {
                // Their type depends on every batch: finish() makes their arrays.
                PendingLists pending {_batches.size(), i, {}, {}};
                if constexpr (IS_VECTOR_CLASS<ColumnT>) {
                    Ops::deferredVector(typed, columnar[i], name, firstRow, pending.values);
                } else {
                    Ops::template deferredConstant<ColumnT>(constantValue<T>(*_firstConstants[i]),
                                                            rows, name, firstRow, pending.values,
                                                            pending.shape);
                }
                if (pending.shape.empty()) {
                    pending.shape = pending.values.shape();
                }
                _pendingLists.push_back(std::move(pending));
                array = newArray("", static_cast<int64_t>(rows));  // built by finish()
            } else if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
                array = Ops::template arrowOfConstant<ColumnT>(
                    constantValue<T>(*_firstConstants[i]), rows, name, firstRow);
            } else {
                if constexpr (net::proto::IS_COLUMNAR_CLASS<ColumnT>) {
                    if (columnar[i]) {
                        array = Ops::arrowOfColumnar(*columnar[i], name, firstRow);
                        return;
                    }
                }
                array = Ops::arrowOfVector(typed, name, firstRow);
            }
        });
        array->name = _columns[i].name;
        array->metadata = encodeMetadata({{"quorix:dtype", _columns[i].dtype}});
        batch->children.push_back(std::move(array));
    }
    _rows += static_cast<int64_t>(rows);
    _batches.push_back(std::move(batch));
}

BatchSetBuilder::BatchSetBuilder() = default;
BatchSetBuilder::~BatchSetBuilder() = default;

void BatchSetBuilder::fixSchemaForStream(std::vector<std::shared_ptr<ListShape>> shapes) {
    _stream = true;
    _shapes = std::move(shapes);
}

void BatchSetBuilder::fixListShapes() {
    if (_stream && !_shapes.empty()) {
        // The stream's schema is fixed: every value must fit the first dataframe's types.
        for (const PendingLists& pending : _pendingLists) {
            const ListShape* shape =
                pending.column < _shapes.size() ? _shapes[pending.column].get() : nullptr;
            if (shape == nullptr || !shape->covers(pending.shape)) {
                throw QuorixException(fmt::format(
                    "Column '{}' of a later dataframe holds list values of types that the "
                    "stream's schema, fixed by its first dataframe, cannot hold",
                    _columns[pending.column].name));
            }
        }
    } else {
        // One shape per column, over every batch.
        _shapes.assign(_columns.size(), nullptr);
        for (const PendingLists& pending : _pendingLists) {
            std::shared_ptr<ListShape>& shape = _shapes[pending.column];
            if (!shape) {
                shape = std::make_shared<ListShape>();
            }
            shape->widen(pending.shape);
        }
    }
}

void BatchSetBuilder::chargeFinish() {
    if (_charge && !_finishCharged) {
        fixListShapes();
        uint64_t bytes = 0;
        for (const PendingLists& pending : _pendingLists) {
            bytes += listArraysBytes(pending.values, *_shapes[pending.column], _mixedLists);
        }
        _charge(bytes);
    }
    _finishCharged = true;
}

void BatchSetBuilder::buildPendingLists() {
    chargeFinish();
    fixListShapes();
    // Each batch's array, of its column's shape.
    for (PendingLists& pending : _pendingLists) {
        std::shared_ptr<Array> array =
            listValuesArray(pending.values, *_shapes[pending.column], _mixedLists);
        std::shared_ptr<Array>& placeholder = _batches[pending.batch]->children[pending.column];
        array->name = placeholder->name;
        array->metadata = placeholder->metadata;
        placeholder = std::move(array);
    }
    _pendingLists.clear();
}

std::shared_ptr<BatchSet> BatchSetBuilder::finish(float time) {
    auto set = std::make_shared<BatchSet>();
    if (_batches.empty()) {
        auto empty = newArray("+s", 0);
        empty->flags = 0;
        addNoValidity(*empty);
        _batches.push_back(std::move(empty));
    }
    buildPendingLists();
    unifyColumns(_batches, !_stream);
    set->columns = _columns;
    set->rows = _rows;
    set->schemaMetadata = encodeMetadata({{"quorix:time", fmt::format("{}", time)}});
    set->schema = _batches.front();
    set->batches.assign(_batches.begin(), _batches.end());
    return set;
}

}  // namespace pybindings::arrow
