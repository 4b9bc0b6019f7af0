#pragma once

// The column plan of a result's batches, fixed at its first dataframe (as its first dataframe
// fixes the columns of a result): each column's name, protocol type name, column class, the
// first dataframe's value of a constant, and the operations of its family (families/) for
// that class. A later dataframe is checked against the plan and built by it, never dispatched
// on its column classes again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/ArrowArray.h"
#include "binding/OwnedConstant.h"
#include "net/quorix_proto_results/ColumnarLists.h"
#include "net/quorix_proto_results/ColumnarRows.h"

namespace db {
class Column;
class Dataframe;
}  // namespace db

namespace pybindings::arrow {

// A batch's list values, kept columnar until finish() makes their arrays (their Arrow type
// depends on every batch): the rows of a ListElement column or constant, and the types at each
// depth (a constant's, even on no rows).
struct DeferredLists {
    net::proto::ColumnarListValues values;
    std::vector<uint8_t> shape;
};

// What one column of a dataframe gives its batch's array.
struct ColumnInput {
    db::Column* column;
    std::optional<net::proto::ColumnarColumn>& columnar;  // its rows when decoded columnar
    size_t rows;                                          // the dataframe's
    std::string_view name;
    int64_t firstRow;                // the result's row number of the dataframe's first row
    const FirstConstant* constant;   // a constant's value (the plan's)
};

// What a column of one class does in a batch: its family's operations (ColumnOpsOf, in
// BatchSetBuilder.cpp), chosen once, when the plan is made. Called per column and batch; the
// loops over rows are inside them, compiled for the class.
struct ColumnOps {
    // The value of a constant, owned (null for a vector).
    std::shared_ptr<FirstConstant> (*takeConstant)(const db::Column* column);
    // The bytes the column's arrays will allocate, for the result limit.
    uint64_t (*charge)(const ColumnInput& input);
    // The column's array, its text checked; for list values a placeholder, their values in
    // `deferred`.
    std::shared_ptr<Array> (*build)(const ColumnInput& input,
                                    std::optional<DeferredLists>& deferred);
};

// One column of the plan.
struct PlannedColumn {
    std::string name;   // the Arrow field's: the column's name, or "$<tag>" for none
    std::string dtype;  // the protocol's type name (the result's "dtypes")
    std::string metadata;  // the field's, encoded (its dtype)
    uint16_t kind;      // the column class
    std::string typeName;
    const ColumnOps* ops;
    std::shared_ptr<FirstConstant> constant;  // a constant's value (null for a vector)
};

class ColumnPlan {
public:
    ColumnPlan() = default;
    // The plan of `first`'s columns, their constants' values taken. Throws QuorixException for
    // a column name that is not valid UTF-8 (kind InvalidText) and a column of no Arrow form.
    explicit ColumnPlan(const db::Dataframe& first);

    bool empty() const { return !_made; }
    const std::vector<PlannedColumn>& columns() const { return _columns; }
    size_t size() const { return _columns.size(); }

    // Throws QuorixException when `dataframe`'s columns are not the plan's (their number, or a
    // column's class).
    void check(const db::Dataframe& dataframe) const;
    // Takes the values of `dataframe`'s constants instead of the first dataframe's (a stream's
    // batches each repeat their own dataframe's: the value storage the first one viewed is
    // released between dataframes), or drops them.
    void takeConstants(const db::Dataframe& dataframe);
    void dropConstants();

private:
    std::vector<PlannedColumn> _columns;
    bool _made {false};
};

}  // namespace pybindings::arrow
