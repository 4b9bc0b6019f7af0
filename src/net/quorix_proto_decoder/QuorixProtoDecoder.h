#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/DecodeContext.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "net/quorix_proto_results/ResultBudget.h"
#include "storage/columns/ListBuffer.h"

namespace db {
class Column;
class Dataframe;
class DataframeManager;
class EntityList;
class LocalMemory;
template <typename T>
class ColumnVector;
template <typename T>
class ColumnConst;
}  // namespace db

namespace net::proto {

// Turns the payloads of one query's dataframe messages into typed columns of a db::Dataframe.
// Data messages may cut the column stream almost anywhere; the decoder consumes whatever a
// payload holds, records exactly where it stopped (DecodeContext.h), and continues there with
// the next payload. A value cut inside its content bytes is completed in place by a pending copy.
class QuorixProtoDecoder {
public:
    // Deepest nesting of list values accepted (the outermost list is level 1).
    static constexpr size_t MAX_LIST_NESTING = db::MAX_LIST_NESTING;


    QuorixProtoDecoder(db::LocalMemory* mem, db::DataframeManager* dfMan, QuorixProtoInBuf* inBuf,
                       ChunkedBuffer<float>* floats, ChunkedBuffer<char>* chars,
                       db::ListBuffer<4096>* lists, std::vector<DecodedColumnSchema>& schemas);

    QuorixProtoDecoder(const QuorixProtoDecoder&) = delete;
    QuorixProtoDecoder& operator=(const QuorixProtoDecoder&) = delete;

    // Counts what the decoded result holds against `budget` (which must outlive the decoder)
    // instead of the decoder's own unlimited one.
    void setBudget(ResultBudget* budget) { _ctx.budget = budget; }

    // Columnar output: vectors and optional vectors of strings and embeddings, entity-list
    // vectors and optional int64, uint64 and double vectors are decoded into their
    // DfColumnState::columnar rows (which the consumer takes before the next dataframe), not
    // into their dataframe columns, which stay empty; ColumnarOutput::Strings limits that to
    // the vectors and optional vectors of strings.
    // Set before the first data arrives.
    void setColumnarOutput(ColumnarOutput which) { _columnar = which; }
    void setColumnarOutput(bool on) {
        setColumnarOutput(on ? ColumnarOutput::All : ColumnarOutput::Off);
    }

    // Reads a dataframe header payload and adds one new, empty column per announced column.
    void decodeIncomingChunkHeader(db::Dataframe* df);
    // Decodes one data payload: first the rest of a pending value, then further columns.
    void decodeIncomingChunk(db::Dataframe* df);
    // Decodes columns from the input buffer's cursor on.
    void decodeIncomingData(db::Dataframe* df);
    // Forgets the position within the current dataframe; the next data starts a new one.
    void reset();
    // Called before `df` is handed on: refuses (QuorixException) a dataframe whose data stopped
    // part-way - a column, a list or a value announced and not finished - since its columns
    // would hold rows, elements or bytes that never arrived. A dataframe that received no data
    // at all is handed on empty. One whose data started and whose columns are not those the
    // schemas describe (a second header came) fails the column-count assertion, as its next data
    // would. Consumes nothing from the input buffer.
    void requireCompleteDataframe(db::Dataframe* df);
    // The columns of the dataframe just completed that columnar output decoded: moved out of
    // their decoding state with their row counts and validity bitmaps, one entry per column.
    ColumnarColumns takeColumnarColumns();
    // After `df` was handed on: empties its columns and every column's decoding state, and
    // forgets the position, so that the next data starts the next dataframe.
    void startNextDataframe(db::Dataframe* df);
    // The end of a dataframe as a whole: refuses an incomplete one (requireCompleteDataframe),
    // calls deliver(columnar) to hand `df` on with its columnar columns (ColumnarColumns&), then
    // starts the next one.
    template <typename Deliver>
    void endDataframe(db::Dataframe* df, Deliver&& deliver) {
        requireCompleteDataframe(df);
        ColumnarColumns columnar = takeColumnarColumns();
        deliver(columnar);
        startNextDataframe(df);
    }

    const DecodeContext& context() const { return _ctx; }

private:
    // The dataframe holds exactly the columns the schemas describe (an assertion).
    void checkColumnCount(const db::Dataframe* df) const;
    bool decodeOneColumn(db::Column* column, DecodedColumnSchema& schema);
    // Decodes a column of class ColumnT with the reader of its wire shape, into the column or,
    // under columnar output, into its columnar rows. Returns true when the column is complete
    // for the current dataframe, false when the payload lacks the next unit it needs (decoding
    // continues there with the next payload).
    template <typename ColumnT>
    bool decodeTyped(ColumnT* col, DfColumnState* st);
    // Takes the payload's bytes of the deferred unit; once it is complete, decodes it.
    void continueDeferred(db::Dataframe* df);

    db::LocalMemory* _mem;
    db::DataframeManager* _dfMan;
    std::vector<DecodedColumnSchema>& _colSchemas;
    DecodeContext _ctx;
    ResultBudget _unlimited;  // the budget until setBudget() gives another
    ColumnarOutput _columnar {ColumnarOutput::Off};
    // Column names handed to named columns as views; a deque never moves its strings, so the
    // views stay valid for the whole query even if a later header replaces the schemas.
    std::deque<std::string> _columnNames;
};

}  // namespace net::proto
