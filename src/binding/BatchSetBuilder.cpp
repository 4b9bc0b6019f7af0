#include "binding/BatchSetBuilder.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "binding/ArrowBuffers.h"
#include "binding/ArrowLists.h"
#include "binding/ArrowText.h"
#include "binding/BatchCharges.h"
#include "binding/ColumnFamilies.h"
#include "binding/OwnedConstant.h"
#include "binding/SchemaUnification.h"
#include "binding/families/Families.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

namespace pybindings::arrow {

namespace {

// A column without a name is called by its tag, so tag value 3 gives "$3".
std::string columnName(const db::NamedColumn* named) {
    const std::string_view name = named->getName();
    return name.empty() ? fmt::format("${}", named->getTag().getValue()) : std::string(name);
}

// What a column of class ColumnT does in a batch, by its family.
template <typename ColumnT>
struct ColumnOpsOf {
    using T = typename ColumnT::Element;
    using Family = FamilyOf<T>;

    // Null for a vector class, which has no single value to repeat. The static cast relies on the
    // column being of class ColumnT, which ColumnPlan::check() establishes for later dataframes.
    static std::shared_ptr<FirstConstant> takeConstant(const db::Column* column) {
        if constexpr (IS_VECTOR_CLASS<ColumnT>) {
            return nullptr;
        } else {
            const auto* typed = static_cast<const ColumnT*>(column);
            return std::make_shared<OwnedConstant<T>>(typed->getRaw());
        }
    }

    static uint64_t charge(const ColumnInput& in) {
        uint64_t bytes = Family::ARRAYS * ARRAY_BYTES;
        if constexpr (IS_VECTOR_CLASS<ColumnT>) {
            bytes += Family::copiedVectorBytes(static_cast<ColumnT*>(in.column),
                                               in.columnar.has_value());
        } else {
            // The query driver charged 8 bytes a row for each constant already.
            const uint64_t rows = in.rows;
            // Only the excess over the 8 bytes a row is charged here. With 100 rows, 2000 repeated
            // bytes add 1200 and 400 add nothing; the min keeps the unsigned subtraction from
            // wrapping.
            const uint64_t repeated =
                Family::repeatedConstantBytes(constantValue<T>(*in.constant), rows);
            bytes += repeated - std::min<uint64_t>(repeated, 8 * rows);
        }
        return bytes;
    }

    static std::shared_ptr<Array> build(const ColumnInput& in,
                                        std::optional<DeferredLists>& deferred) {
        auto* typed = static_cast<ColumnT*>(in.column);
        if constexpr (Family::DEFERRED) {
            DeferredLists& lists = deferred.emplace();
            if constexpr (IS_VECTOR_CLASS<ColumnT>) {
                Family::deferredVector(typed, in.columnar, in.name, in.firstRow, lists.values);
            } else {
                Family::template deferredConstant<ColumnT>(constantValue<T>(*in.constant), in.rows,
                                                           in.name, in.firstRow, lists.values,
                                                           lists.shape);
            }
            // A constant can set its shape itself, which matters on zero rows, where the values
            // show no types. Otherwise the shape is read from the values just written.
            if (lists.shape.empty()) {
                lists.shape = lists.values.shape();
            }
            return newArray("", static_cast<int64_t>(in.rows));  // built by finish()
        } else if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
            return Family::template arrowOfConstant<ColumnT>(constantValue<T>(*in.constant),
                                                             in.rows, in.name, in.firstRow);
        } else {
            // The compile-time test keeps arrowOfColumnar from being instantiated for classes the
            // decoder never writes columnar; the inner test is per batch, since such a class may
            // also arrive as ordinary rows.
            if constexpr (net::proto::IS_COLUMNAR_CLASS<ColumnT>) {
                if (in.columnar) {
                    return Family::arrowOfColumnar(*in.columnar, in.name, in.firstRow);
                }
            }
            return Family::arrowOfVector(typed, in.name, in.firstRow);
        }
    }

    static constexpr ColumnOps OPS {&takeConstant, &charge, &build};
};

std::shared_ptr<Array> newBatch(size_t rows) {
    auto batch = newArray("+s", static_cast<int64_t>(rows));
    // Clears the nullable flag: a record batch is a struct whose rows are never null themselves,
    // so its one buffer, the validity bitmap, is absent.
    batch->flags = 0;
    addNoValidity(*batch);
    return batch;
}

}  // namespace

// -- the plan ------------------------------------------------------------------------------------

ColumnPlan::ColumnPlan(const db::Dataframe& first) : _made(true) {
    const auto& named = first.getColumns();
    _columns.reserve(named.size());
    for (const db::NamedColumn* column : named) {
        PlannedColumn planned {columnName(column), "", "", column->getColumn()->getKind(),
                               std::string(column->getColumn()->getTypeName()), nullptr, nullptr};
        requireValidColumnName(planned.name);
        const bool known =
            visitColumnClass(column->getColumn(), [&]<typename ColumnT>(ColumnT*) {
                const char* dtype = dtypeOf<typename ColumnT::Element>();
                // The protocol's name for the element type if there is one, else the class's own
                // type name.
                planned.dtype = dtype != nullptr ? dtype : std::string(ColumnT::TYPE_NAME);
                planned.ops = &ColumnOpsOf<ColumnT>::OPS;
            });
        if (!known) {
            throw QuorixException(fmt::format("A result column is a {}, which has no Arrow form",
                                              column->getColumn()->getTypeName()));
        }
        planned.metadata = encodeMetadata({{"quorix:dtype", planned.dtype}});
        _columns.push_back(std::move(planned));
    }
    // Every batch repeats the first dataframe's constants, as query() does.
    takeConstants(first);
}

// Compares count and kind but not names: batches keep the first dataframe's names. The count goes
// first so that the loop can index _columns safely.
void ColumnPlan::check(const db::Dataframe& dataframe) const {
    const auto& named = dataframe.getColumns();
    if (named.size() != _columns.size()) {
        net::proto::throwColumnCountDiffers(named.size(), _columns.size());
    }
    for (size_t i = 0; i < named.size(); ++i) {
        const db::Column* column = named[i]->getColumn();
        if (column->getKind() != _columns[i].kind) {
            net::proto::throwColumnClassDiffers(i, column->getTypeName(), _columns[i].typeName);
        }
    }
}

// Needs a dataframe of the plan's layout, since each `ops` casts its column without checking.
void ColumnPlan::takeConstants(const db::Dataframe& dataframe) {
    const auto& named = dataframe.getColumns();
    for (size_t i = 0; i < _columns.size(); ++i) {
        _columns[i].constant = _columns[i].ops->takeConstant(named[i]->getColumn());
    }
}

// Constant columns cannot be charged or built after this until takeConstants() runs again, as
// plan() does for a stream.
void ColumnPlan::dropConstants() {
    for (PlannedColumn& column : _columns) {
        column.constant.reset();
    }
}

// -- batches -------------------------------------------------------------------------------------

void BatchSetBuilder::plan(const db::Dataframe& dataframe) {
    if (_plan.empty()) {
        _plan = ColumnPlan(dataframe);
        return;
    }
    _plan.check(dataframe);
    if (_stream) {
        // A stream's batches repeat their own dataframe's constants.
        _plan.takeConstants(dataframe);
    }
}

void BatchSetBuilder::add(const db::Dataframe* dataframe, net::proto::ColumnarColumns columnar) {
    plan(*dataframe);
    const std::vector<PlannedColumn>& columns = _plan.columns();
    const auto& named = dataframe->getColumns();
    // Entries the decoder left out become nullopt, so every column can be indexed below.
    columnar.resize(named.size());
    const size_t rows = net::proto::dataframeRows(*dataframe, columnar);
    // In a stream takeBatch() has emptied _batches, so there a dataframe without rows still makes
    // a batch.
    if (rows == 0 && !_batches.empty()) {
        return;  // nothing to add; the result has a batch for its schema already
    }
    if (_placeholder) {
        // A batch with rows gives the schema now: the first dataframe's empty batch goes.
        _batches.clear();
        // Queued lists name their batch by index, so entries of the dropped batch 0 would
        // otherwise be built into the new batch 0 and widen its shapes.
        _pendingLists.clear();
        _placeholder = false;
    }
    _placeholder = rows == 0;
    // With 1000 rows before this builder and 500 added so far, errors number this batch's rows
    // from 1500.
    const int64_t firstRow = _firstRow + _rows;
    const auto input = [&](size_t i) {
        return ColumnInput {named[i]->getColumn(), columnar[i], rows, columns[i].name, firstRow,
                            columns[i].constant.get()};
    };

    // Charged before anything is allocated (worked out only when someone counts: it reads
    // every string of a column that is copied).
    if (_charge) {
        uint64_t bytes = ARRAY_BYTES + named.size() * sizeof(std::shared_ptr<Array>);
        for (size_t i = 0; i < named.size(); ++i) {
            bytes += columns[i].ops->charge(input(i));
        }
        _charge(bytes);
    }

    auto batch = newBatch(rows);
    for (size_t i = 0; i < named.size(); ++i) {
        std::optional<DeferredLists> deferred;
        std::shared_ptr<Array> array = columns[i].ops->build(input(i), deferred);
        if (deferred) {
            // The batch is pushed only after this loop, so the current size is the index it will
            // have.
            _pendingLists.push_back(
                {_batches.size(), i, std::move(deferred->values), std::move(deferred->shape)});
        }
        array->name = columns[i].name;
        array->metadata = columns[i].metadata;
        batch->children.push_back(std::move(array));
    }
    _rows += static_cast<int64_t>(rows);
    _batches.push_back(std::move(batch));
}

BatchSetBuilder::BatchSetBuilder() = default;
BatchSetBuilder::~BatchSetBuilder() = default;

void BatchSetBuilder::forStream() { _stream = true; }

// Needs a batch from add(). Passing false to unifyColumns keeps embeddings as list<float32>, since
// later batches are unknown.
std::shared_ptr<const Array> BatchSetBuilder::takeBatch() {
    buildPendingLists();
    unifyColumns(_batches, false);
    std::shared_ptr<const Array> made = std::move(_batches.front());
    discardBatches(_rows);
    return made;
}

// The plan and _shapes stay, as they hold a stream's schema. Resetting _finishCharged lets the
// next dataframe's lists be charged.
void BatchSetBuilder::discardBatches(int64_t rows) {
    _batches.clear();
    _pendingLists.clear();
    _placeholder = false;
    _finishCharged = false;
    _rows = rows;
    _plan.dropConstants();
}

void BatchSetBuilder::fixListShapes() {
    // Shapes already present mean that an earlier call fixed them. If the first dataframe held
    // only integers at a depth, a later string there throws, while fewer types pass.
    if (_stream && !_shapes.empty()) {
        // The stream's schema is fixed: every value must fit the first dataframe's types.
        for (const PendingLists& pending : _pendingLists) {
            const ListShape* shape =
                pending.column < _shapes.size() ? _shapes[pending.column].get() : nullptr;
            if (shape == nullptr || !shape->covers(pending.shape)) {
                throw QuorixException(fmt::format(
                    "Column '{}' of a later dataframe holds list values of types that the "
                    "stream's schema, fixed by its first dataframe, cannot hold",
                    _plan.columns()[pending.column].name));
            }
        }
    } else {
        // One shape per column, over every batch.
        _shapes.assign(_plan.size(), nullptr);
        // If one batch has type bits 01 at a depth and another 10, both are built as 11.
        for (const PendingLists& pending : _pendingLists) {
            std::shared_ptr<ListShape>& shape = _shapes[pending.column];
            if (!shape) {
                shape = std::make_shared<ListShape>();
            }
            shape->widen(pending.shape);
        }
    }
}

// Belongs after the last add(), because the shapes, and so the sizes, depend on every batch. It
// must also precede listValuesArray(), which takes the buffers measured here.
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
    // Repeated because chargeFinish() skips this step when nobody counts or the charge was already
    // made.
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
        // A result without any dataframe still needs a batch to serve as its schema.
        _batches.push_back(newBatch(0));
    }
    buildPendingLists();
    unifyColumns(_batches, !_stream);
    for (const PlannedColumn& column : _plan.columns()) {
        set->columns.push_back({column.name, column.dtype});
    }
    set->rows = _rows;
    set->schemaMetadata = encodeMetadata({{"quorix:time", fmt::format("{}", time)}});
    set->schema = _batches.front();
    set->batches.assign(_batches.begin(), _batches.end());
    return set;
}

}  // namespace pybindings::arrow
