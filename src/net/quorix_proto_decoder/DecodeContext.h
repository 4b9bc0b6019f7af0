#pragma once

// The decode state of one response between two data messages: where the column stream stopped
// (DecodeContext) and what each column keeps from one message to the next (DfColumnState). The
// readers of DecoderSteps.h and the decoder both work on it; it knows neither.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/DeferredUnit.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "net/quorix_proto_results/ResultBudget.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ListWriteCursor.h"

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

// Where decoding stopped in the data of the current dataframe, and the storage it writes to.
// Data messages may cut the column stream almost anywhere; the decoder consumes whatever a
// payload holds, records here exactly where it stopped, and continues there with the next one.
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

}  // namespace net::proto
