#pragma once

// Query results as Arrow record batches: each delivered dataframe becomes one batch built from
// its decoded columns (int64, uint64 and float64 columns hand their storage over, nothing is
// made per value), and a set of batches is exported through the Arrow C data and stream
// interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/quorix_proto_decoder/ColumnarRows.h"
#include "binding/ArrowCAbi.h"
#include "storage/columns/ListView.h"

namespace db {
class Dataframe;
}

namespace pybindings::arrow {

// One Arrow array and its field, owned by C++ until exported: the field (format string, name,
// metadata, flags) and the data (length, null count, buffers, children, dictionary). The buffers
// point into memory that `owners` keeps alive. Never changed once a batch is complete, so
// exports share it.
struct Array {
    std::string format;
    std::string name;
    std::string metadata;  // Arrow's binary key/value encoding; empty for none
    int64_t flags {ARROW_FLAG_NULLABLE};
    int64_t length {0};
    int64_t nullCount {0};
    std::vector<const void*> buffers;
    std::vector<std::shared_ptr<Array>> children;
    std::shared_ptr<Array> dictionary;
    std::vector<std::shared_ptr<const void>> owners;

    // For a list<float32> of embeddings: the one length all its rows share, when they do (an
    // empty array shares any); it may then become a fixed_size_list.
    std::optional<int64_t> uniformWidth;
    bool anyWidth {false};
};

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

struct ListShape;

// A constant column's value as the first dataframe of a result held it, with the bytes it
// refers to (see BatchSetBuilder::add).
struct FirstConstant {
    virtual ~FirstConstant() = default;
};

// Builds a result's batches from its dataframes as they are delivered.
class BatchSetBuilder {
public:
    BatchSetBuilder();
    ~BatchSetBuilder();
    BatchSetBuilder(const BatchSetBuilder&) = delete;
    BatchSetBuilder& operator=(const BatchSetBuilder&) = delete;

    // For the batches of a stream, whose schema its first dataframe fixes: embeddings stay
    // list<float32>, and list values take the types of `shapes` (one per column, null for the
    // other columns; from the builder of the first dataframe), which they must fit.
    void fixSchemaForStream(std::vector<std::shared_ptr<ListShape>> shapes);
    // The list shapes finish() used, by column (null for columns without list values).
    const std::vector<std::shared_ptr<ListShape>>& listShapes() const { return _shapes; }

    // Makes the next batch from `dataframe`, taking the storage of its numeric vector columns
    // (the dataframe is left with those columns empty). Throws QuorixException for a dataframe
    // that no batch can hold (columns of different lengths, another column layout than the
    // first dataframe's).
    // Columns the decoder wrote columnar are taken from `columnarRows` (by column index; nullopt
    // for a column whose rows are in the dataframe).
    // A dataframe without rows makes no batch, unless it is the first: a result needs one batch
    // for its schema, which a later dataframe with rows then replaces. Constants take the first
    // dataframe's value, as query() does.
    // Throws QuorixException (kind InvalidText) for a string or column name that is not valid
    // UTF-8, naming the column and the row.
    using ColumnarSource = std::function<std::optional<net::proto::ColumnarColumn>(size_t)>;
    void add(const db::Dataframe* dataframe, const ColumnarSource& columnarRows = {});

    // Called by add() with the bytes each batch's arrays will allocate (their buffers beyond
    // the decoded storage they take over, and each array's own bookkeeping), before it
    // allocates them; it throws to refuse them (QuorixClient::chargeResult).
    using Charge = std::function<void(uint64_t bytes)>;
    void setCharge(Charge charge) { _charge = std::move(charge); }
    // Rows of the result before this builder's first dataframe (for the row numbers errors give).
    void setFirstRow(int64_t row) { _firstRow = row; }

    // The batches with one schema: embeddings become fixed_size_list<float32> where every row
    // of every batch has one length, strings large_utf8 everywhere when one batch needs it.
    // The server's query time goes into the schema metadata.
    std::shared_ptr<BatchSet> finish(float time);

private:
    void buildPendingLists();

    std::vector<ColumnInfo> _columns;
    std::vector<uint16_t> _kinds;  // the first dataframe's column classes
    std::vector<std::string> _typeNames;
    std::vector<std::shared_ptr<Array>> _batches;
    // Columns of list values, whose type depends on every batch: their rows wait here (views
    // into the client's list storage, valid until its next query) until finish() builds them.
    struct PendingLists {
        size_t batch;
        size_t column;
        std::vector<db::ListElementView> elements;  // a ListElement column's rows
        std::optional<db::ListView> constant;       // or a List constant, for `rows` rows
        size_t rows {0};
    };
    std::vector<PendingLists> _pendingLists;
    std::vector<std::shared_ptr<ListShape>> _shapes;
    // The value of each constant column in the first dataframe (null for other columns).
    std::vector<std::shared_ptr<FirstConstant>> _firstConstants;
    Charge _charge;
    bool _stream {false};
    int64_t _rows {0};
    int64_t _firstRow {0};
    bool _started {false};
    bool _placeholder {false};  // the only batch is the first dataframe's, without rows
};

// The batches of a stream, made one at a time as its dataframes arrive, all of the schema its
// first dataframe fixes (embeddings as list<float32>, list values of the first dataframe's
// types; strings widen to large_utf8 when the first batch has it).
class StreamBatcher {
public:
    // The batch of `dataframe`, taking the storage of its numeric columns. Throws
    // QuorixException naming the column when a later dataframe does not fit the schema.
    std::shared_ptr<const Array> batch(const db::Dataframe* dataframe);
    // The first batch (its fields are the schema), once batch() has made it.
    const std::shared_ptr<const Array>& first() const { return _first; }
    // As BatchSetBuilder::setCharge, for every batch.
    void setCharge(BatchSetBuilder::Charge charge) { _charge = std::move(charge); }

private:
    BatchSetBuilder::Charge _charge;
    int64_t _rows {0};
    std::shared_ptr<const Array> _first;
    std::vector<ColumnInfo> _columns;
    std::vector<std::shared_ptr<ListShape>> _shapes;
};

// Key/value pairs in Arrow's binary metadata encoding.
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// Exports the fields of `batch` (a struct array) as a schema with `metadata` into `out`.
void exportBatchSchema(const std::shared_ptr<const Array>& batch, const std::string& metadata,
                       ArrowSchema* out);
// Exports one batch into `out`; the export shares it.
void exportBatch(const std::shared_ptr<const Array>& batch, ArrowArray* out);

// Exports the set's schema (a struct of its fields) into `out`.
void exportSchema(const BatchSet& set, ArrowSchema* out);
// Exports a stream of the set's batches into `out`; the stream shares the set.
void exportStream(std::shared_ptr<const BatchSet> set, ArrowArrayStream* out);

}  // namespace pybindings::arrow
