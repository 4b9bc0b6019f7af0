#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/ColumnarRows.h"
#include "net/quorix_proto_decoder/DeferredUnit.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ResultBudget.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ListWriteCursor.h"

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

// Words of the validity bitmap of `rows` rows, ceil(rows / 64). Computed in 64 bits: a 32-bit
// row count near 2^32 would otherwise wrap around to an empty bitmap.
constexpr uint64_t validityWordCount(uint64_t rows) { return (rows + 63) / 64; }

// Decoding state of one column that must survive from one data message to the next.
struct DfColumnState {
    uint64_t validityRows {0};       // rows the validity bitmap was set up for; 0 = not yet
    std::vector<uint64_t> validity;  // one bit per row of an optional vector column
    uint32_t rowCount {0};           // rows of this column in the current dataframe
    // Whether the row count has been read for the current dataframe. A row count of 0 is a
    // valid count, so rowCount alone cannot tell "not read" from "read, and zero".
    bool rowCountRead {false};
    ColumnarRows columnar;  // the rows, when the decoder's columnar output is on

    // Back to the initial state for the next dataframe; the bitmap keeps its capacity.
    void resetForNextDataframe() {
        validityRows = 0;
        validity.clear();
        rowCount = 0;
        rowCountRead = false;
        columnar = std::monostate {};
    }
};

// One column as announced by a dataframe header, plus its decoding state.
struct DecodedColumnSchema {
    ColumnWireHeader header {0, 0, 0};
    std::string name;
    DfColumnState state;
};

// Turns the payloads of one query's dataframe messages into typed columns of a db::Dataframe.
// Data messages may cut the column stream almost anywhere; the decoder consumes whatever a
// payload holds, records exactly where it stopped (DecodeContext), and continues there with the
// next payload. A value cut inside its content bytes is completed in place by a pending copy.
class QuorixProtoDecoder {
public:
    // Deepest nesting of list values accepted (the outermost list is level 1).
    static constexpr size_t MAX_LIST_NESTING = db::MAX_LIST_NESTING;

    struct DecodeContext {
        uint64_t colIdx {0};       // column being decoded; earlier ones are complete
        uint64_t colProgress {0};  // progress within it, in a unit fixed by its class; 0 = not started
        QuorixProtoInBuf* inBuf {nullptr};
        void* pendingDst {nullptr};  // destination of an unfinished raw copy; null = none
        uint64_t pendingSize {0};
        uint64_t pendingDone {0};
        ChunkedBuffer<float>* floatBuf {nullptr};
        ChunkedBuffer<char>* charBuf {nullptr};
        db::ListBuffer<4096>* listBuf {nullptr};
        // Lists of a list-valued column opened and not yet filled, the outermost first: the
        // elements still to come in each, and (decoded into list storage) the cursor that
        // writes them.
        struct OpenList {
            uint64_t count;           // its elements
            uint64_t left;            // elements still to come
            uint64_t valueBytesLeft;  // value bytes its declaration leaves them
        };
        std::vector<OpenList> openLists;
        std::deque<db::ListWriteCursor> listCursors;
        // Entity-list column: entry count of the list being filled, once it has been read.
        std::optional<uint32_t> entityCount;
        // The largest payload a message can bring (the in-buffer's capacity). Storage up to
        // this size may be allocated before the bytes that fill it arrive; a larger value,
        // bitmap or list is decoded only once its bytes are all here (`deferred`).
        uint64_t messageCapacity {0};
        DeferredUnit deferred;
        // What the decoded result holds, charged before each allocation it makes: rows when a
        // column's row count is read, then every value's content, list and entry storage.
        // Deferring a unit only asks whether its storage would still fit.
        ResultBudget* budget {nullptr};
        // Some data of the current dataframe has arrived (a data message that was not empty).
        bool dataframeStarted {false};

        size_t remaining() const { return inBuf->remaining(); }
        const char* current() const { return inBuf->current(); }
        uint32_t readU32() {
            uint32_t value;
            inBuf->readData(&value, sizeof(value));
            return value;
        }
        uint8_t readU8() {
            uint8_t value;
            inBuf->readData(&value, 1);
            return value;
        }
        // Copies an n-byte value into dst, as far as the payload holds it; the rest becomes the
        // pending copy. True when the value is complete.
        bool copyOrPend(void* dst, size_t n);
        // A unit of `size` bytes that starts `consumed` bytes before the read cursor (its prefix,
        // already read): when its storage of `storage` bytes is larger than a message and its
        // bytes are not all here, the rest of the payload starts the deferred unit and the
        // result is true; the unit's decoder then waits as if it had not begun.
        bool deferIfLarge(uint64_t storage, size_t consumed, uint64_t size);
        // The same for a list whose `elements` elements (the first at the read cursor, `consumed`
        // bytes after the unit's start) belong to a list at nesting `level`. A list whose bytes
        // are all here is not deferred: they back its sizes.
        bool deferListIfLarge(uint64_t storage, size_t consumed, uint64_t elements, size_t level);
    };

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
    // into their dataframe columns, which stay empty.
    // Set before the first data arrives.
    void setColumnarOutput(bool on) { _columnar = on; }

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
    bool _columnar {false};
    // Column names handed to named columns as views; a deque never moves its strings, so the
    // views stay valid for the whole query even if a later header replaces the schemas.
    std::deque<std::string> _columnNames;
};

}  // namespace net::proto
