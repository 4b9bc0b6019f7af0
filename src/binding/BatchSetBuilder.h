#pragma once

// Batch sets: each delivered dataframe of a result becomes one Arrow record batch built from its
// decoded columns (int64, uint64 and float64 columns hand their storage over, nothing is made per
// value; columns the decoder wrote columnar hand over their buffers), and the batches of a
// result are given one schema.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/ArrowArray.h"
#include "binding/ArrowLists.h"
#include "binding/ColumnPlan.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "storage/columns/ListView.h"

namespace db {
class Dataframe;
}

namespace pybindings::arrow {

// One column of a batch as the result describes it: its name and the protocol's type name.
struct ColumnInfo {
    std::string name;
    std::string dtype;
};

// The batches of one result, in the order of their dataframes, and what they share.
struct BatchSet {
    std::vector<ColumnInfo> columns;
    std::vector<std::shared_ptr<const Array>> batches;  // struct arrays ("+s"), one per dataframe
    std::shared_ptr<const Array> schema;  // a batch of no rows: the fields every batch has
    std::string schemaMetadata;           // encoded
    int64_t rows {0};
};

// Builds a result's batches from its dataframes as they are delivered.
class BatchSetBuilder {
public:
    BatchSetBuilder();
    ~BatchSetBuilder();
    BatchSetBuilder(const BatchSetBuilder&) = delete;
    BatchSetBuilder& operator=(const BatchSetBuilder&) = delete;

    // For the batches of a stream, each taken as it is made (takeBatch), whose schema its
    // first dataframe fixes: embeddings stay list<float32>, and list values take the types of
    // the first dataframe's, which they must fit. Each batch repeats its own dataframe's
    // constants (the value storage of the first one's is released between dataframes).
    void forStream();
    // A stream's batch of the dataframe just added, its list values built; the builder keeps
    // nothing of it.
    std::shared_ptr<const Array> takeBatch();
    // Forgets the batches not taken (of a dataframe that failed), the result's rows set back
    // to `rows`.
    void discardBatches(int64_t rows);
    // The rows of the result so far.
    int64_t rows() const { return _rows; }

    // Makes the next batch from `dataframe` by the column plan its first dataframe fixed,
    // taking the storage of its numeric vector columns
    // (the dataframe is left with those columns empty). Throws QuorixException for a dataframe
    // that no batch can hold (columns of different lengths, another column layout than the
    // first dataframe's).
    // Columns the decoder wrote columnar come in `columnar` (by column index; nullopt, or no
    // entry, for a column whose rows are in the dataframe).
    // A dataframe without rows makes no batch, unless it is the first: a result needs one batch
    // for its schema, which a later dataframe with rows then replaces. Constants take the first
    // dataframe's value, as query() does.
    // Throws QuorixException (kind InvalidText) for a string or column name that is not valid
    // UTF-8, naming the column and the row.
    void add(const db::Dataframe* dataframe, net::proto::ColumnarColumns columnar = {});

    // Called by add() with the bytes each batch's arrays will allocate (their buffers beyond
    // the decoded storage they take over, and each array's own bookkeeping), before it
    // allocates them; it throws to refuse them (ResultBudget::charge).
    using Charge = std::function<void(uint64_t bytes)>;
    void setCharge(Charge charge) { _charge = std::move(charge); }
    // Rows of the result before this builder's first dataframe (for the row numbers errors give).
    void setFirstRow(int64_t row) { _firstRow = row; }
    // How list values whose elements are of several types become Arrow types (struct unless
    // set).
    void setMixedLists(MixedLists mixed) { _mixedLists = mixed; }

    // Charges what finish() allocates beyond the decoded buffers (list values' arrays, whose
    // types depend on every batch), once: call it while the result limit still counts (before
    // the query's end), else finish() charges it.
    void chargeFinish();

    // The batches with one schema: embeddings become fixed_size_list<float32> where every row
    // of every batch has one length, strings large_utf8 everywhere when one batch needs it.
    // The server's query time goes into the schema metadata.
    std::shared_ptr<BatchSet> finish(float time);

private:
    // Fixes the plan at the first dataframe; checks a later one against it (and takes a
    // stream's constants from it).
    void plan(const db::Dataframe& dataframe);
    // The list shape of each column: over every batch, or (a stream's) the first dataframe's,
    // which every batch must fit.
    void fixListShapes();
    void buildPendingLists();

    ColumnPlan _plan;
    std::vector<std::shared_ptr<Array>> _batches;
    // Columns of list values, whose type depends on every batch: their values wait here,
    // columnar, until finish() builds them.
    struct PendingLists {
        size_t batch;
        size_t column;
        net::proto::ColumnarListValues values;  // the rows of a ListElement column or constant
        std::vector<uint8_t> shape;  // the types at each depth (a constant's, even on no rows)
    };
    std::vector<PendingLists> _pendingLists;
    std::vector<std::shared_ptr<ListShape>> _shapes;
    Charge _charge;
    MixedLists _mixedLists {MixedLists::Struct};
    bool _stream {false};
    bool _finishCharged {false};
    int64_t _rows {0};
    int64_t _firstRow {0};
    bool _placeholder {false};  // the only batch is the first dataframe's, without rows
};

}  // namespace pybindings::arrow
