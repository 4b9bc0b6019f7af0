#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/Assert.h"
#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "net/quorix_proto_decoder/ColumnClassDispatch.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/LocalMemory.h"

namespace net::proto {

namespace {

constexpr const char* SOURCE = "net/quorix_proto_decoder/QuorixProtoDecoder";

using NodeIdList = std::vector<db::ID<unsigned long, 0>>;
using Embedding = std::span<const float>;

// The value types whose rows are length-prefixed on the wire.
template <typename T>
constexpr bool IS_LENGTH_PREFIXED =
    std::is_same_v<T, std::string> || std::is_same_v<T, Embedding> || std::is_same_v<T, NodeIdList>;

bool isBitSet(const std::vector<uint64_t>& bitmap, uint64_t row) {
    return (bitmap[row / 64] >> (row % 64)) & 1u;
}

[[noreturn]] void throwBadEmbeddingLength(uint32_t byteLength) {
    throw QuorixException(fmt::format(
        "Invalid embedding byte length {}: not a multiple of 4 (the size of a float)", byteLength));
}

[[noreturn]] void throwBadNodeIdListLength(uint32_t byteLength) {
    throw QuorixException(fmt::format(
        "Invalid node-ID list byte length {}: not a multiple of 8 (the size of an id)",
        byteLength));
}

[[noreturn]] void throwEntityEntrySplit() {
    throw QuorixException("Entity List Entry can't be broken up across packet/buffer boundaries");
}

// An embedding of `byteLength` bytes: its floats taken from the arena (zero-filled), its view.
Embedding allocEmbedding(QuorixProtoDecoder::DecodeContext* ctx, uint32_t byteLength) {
    if (byteLength % sizeof(float) != 0) {
        throwBadEmbeddingLength(byteLength);
    }
    const size_t count = byteLength / sizeof(float);
    float* floats = ctx->floatBuf->alloc(count);
    return ctx->floatBuf->getView(floats, count);
}

NodeIdList makeNodeIdList(uint32_t byteLength) {
    if (byteLength % sizeof(uint64_t) != 0) {
        throwBadNodeIdListLength(byteLength);
    }
    return NodeIdList(byteLength / sizeof(uint64_t));
}

// Where the content bytes of a length-prefixed element go.
void* contentOf(std::string& s) { return s.data(); }
void* contentOf(const Embedding& e) { return const_cast<float*>(e.data()); }
void* contentOf(NodeIdList& ids) { return ids.data(); }

// Refuses a content length that describes no whole number of elements, before anything is
// allocated or deferred for it.
template <typename Element>
void checkContentLength(uint32_t length) {
    if constexpr (std::is_same_v<Element, Embedding>) {
        if (length % sizeof(float) != 0) {
            throwBadEmbeddingLength(length);
        }
    } else if constexpr (std::is_same_v<Element, NodeIdList>) {
        if (length % sizeof(uint64_t) != 0) {
            throwBadNodeIdListLength(length);
        }
    }
}

template <typename T>
T loadUnaligned(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Room for `needed` rows in a column's container, which holds `declared` rows once the column is
// complete. Storage follows the rows that have arrived, never the count a response announces:
// it grows geometrically (a column spread over many messages moves only a few times) and never
// beyond the announced count (a column whose rows arrive in one message is allocated once).
template <typename Container>
void reserveRows(Container& rows, uint64_t needed, uint64_t declared) {
    if (rows.capacity() < needed) {
        db::reserveStorage(rows, std::min(declared, std::max<uint64_t>(needed, 2 * rows.capacity())));
    }
}

// Room for `needed` rows of a fixed-width column. Its rows are backed byte for byte by the
// payloads that brought them, so its storage may run further ahead of them than other rows':
// up to FIXED_WIDTH_ROWS_AHEAD times the rows that have arrived, never beyond the announced
// count; and as soon as that bound reaches the announced count, the storage takes it, while
// few rows are there to move. A real column is then moved at most once, early and cheaply -
// growing a full column would copy it and, at the last step, hold the old and the new array at
// once, twice the result's memory - while a count backed by a few bytes still reserves a few
// kilobytes.
constexpr uint64_t FIXED_WIDTH_ROWS_AHEAD = 128;

template <typename Container>
void reserveFixedWidthRows(Container& rows, uint64_t needed, uint64_t declared) {
    const uint64_t backed = needed * FIXED_WIDTH_ROWS_AHEAD;
    const bool announcedIsBacked = rows.capacity() < declared && backed >= declared;
    if (rows.capacity() < needed || announcedIsBacked) {
        db::reserveStorage(rows, std::min(declared, std::max<uint64_t>(backed, 2 * rows.capacity())));
    }
}

// Every row of a length-prefixed or entity-list column begins with a 4-byte length or count,
// so a payload holds at most this many of its rows.
uint64_t rowsAtMost(const QuorixProtoDecoder::DecodeContext& ctx, uint64_t missing) {
    return std::min<uint64_t>(missing, ctx.remaining() / sizeof(uint32_t));
}

// Storage that a list of `count` elements with `valueBytes` value bytes reserves: its element
// slots, one tag byte per element and the values (no more than the elements can use).
uint64_t listStorageBytes(uint64_t count, uint64_t valueBytes) {
    return count * (sizeof(db::ListElementView) + 1) +
           std::min(valueBytes, count * db::LARGEST_LIST_VALUE_BYTES);
}

}  // namespace

// -- context -------------------------------------------------------------------------------------

bool QuorixProtoDecoder::DecodeContext::deferIfLarge(uint64_t storage, size_t consumed,
                                                      uint64_t size) {
    if (storage <= messageCapacity || size - consumed <= remaining()) {
        return false;
    }
    budget->requireRoom(storage);
    deferred.beginSized(current() - consumed, consumed + remaining(), size);
    inBuf->skip(remaining());
    return true;
}

bool QuorixProtoDecoder::DecodeContext::deferListIfLarge(uint64_t storage, size_t consumed,
                                                          uint64_t elements, size_t level) {
    if (storage <= messageCapacity) {
        return false;
    }
    const char* start = current() - consumed;
    const size_t available = consumed + remaining();
    ListScan scan(elements, consumed, level);
    if (scan.advance(start, available)) {
        return false;  // the whole list is here: its sizes are backed by its bytes
    }
    budget->requireRoom(storage);
    deferred.beginList(start, available, scan);
    inBuf->skip(remaining());
    return true;
}

bool QuorixProtoDecoder::DecodeContext::copyOrPend(void* dst, size_t n) {
    const size_t avail = remaining();
    if (avail >= n) {
        inBuf->readData(dst, n);
        return true;
    }
    inBuf->readData(dst, avail);
    pendingDst = dst;
    pendingSize = n;
    pendingDone = avail;
    return false;
}

// -- object --------------------------------------------------------------------------------------

QuorixProtoDecoder::QuorixProtoDecoder(db::LocalMemory* mem, db::DataframeManager* dfMan,
                                       QuorixProtoInBuf* inBuf, ChunkedBuffer<float>* floats,
                                       ChunkedBuffer<char>* chars, db::ListBuffer<4096>* lists,
                                       std::vector<DecodedColumnSchema>& schemas)
    : _mem(mem), _dfMan(dfMan), _colSchemas(schemas) {
    _ctx.inBuf = inBuf;
    _ctx.messageCapacity = inBuf->capacity();
    _ctx.floatBuf = floats;
    _ctx.charBuf = chars;
    _ctx.listBuf = lists;
    _ctx.budget = &_unlimited;
}

void QuorixProtoDecoder::reset() {
    _ctx.colIdx = 0;
    _ctx.colProgress = 0;
    _ctx.pendingDst = nullptr;
    _ctx.pendingSize = 0;
    _ctx.pendingDone = 0;
    std::deque<db::ListWriteCursor>().swap(_ctx.listCursors);
    _ctx.openLists.clear();
    _ctx.entityCount.reset();
    _ctx.deferred.clear();
    _ctx.dataframeStarted = false;
}

void QuorixProtoDecoder::startNextDataframe(db::Dataframe* df) {
    df->clear();
    for (DecodedColumnSchema& schema : _colSchemas) {
        schema.state.resetForNextDataframe();
    }
    reset();
}

void QuorixProtoDecoder::requireCompleteDataframe(db::Dataframe* df) {
    if (!_ctx.dataframeStarted) {
        return;
    }
    checkColumnCount(df);
    const bool valueOpen = _ctx.pendingDst != nullptr || _ctx.deferred.active();
    if (!valueOpen && _ctx.colIdx < _colSchemas.size()) {
        // A column whose last value the pending copy finished, and a Null constant after it,
        // find themselves complete only when decoding runs again: it runs once more, on no bytes.
        QuorixProtoInBuf noBytes(0);
        QuorixProtoInBuf* payload = std::exchange(_ctx.inBuf, &noBytes);
        try {
            decodeIncomingData(df);
        } catch (...) {
            _ctx.inBuf = payload;
            throw;
        }
        _ctx.inBuf = payload;
    }
    if (!valueOpen && _ctx.colIdx >= _colSchemas.size()) {
        return;
    }
    throw QuorixException(fmt::format(
        "Dataframe ended before its data was complete: {} of its {} columns decoded{}",
        std::min<uint64_t>(_ctx.colIdx, _colSchemas.size()), _colSchemas.size(),
        valueOpen ? ", a value unfinished" : ""));
}

// -- header --------------------------------------------------------------------------------------

void QuorixProtoDecoder::decodeIncomingChunkHeader(db::Dataframe* df) {
    constexpr CheckSite nullDataframe {SOURCE, 277};
    vexAssert(df, nullDataframe, "decodeIncomingChunkHeader called with null dataframe");

    QuorixProtoInBuf* in = _ctx.inBuf;
    uint32_t columnCount;
    in->readData(&columnCount, sizeof(columnCount));
    // Every column takes at least its 9-byte wire header: a count the payload cannot hold fails
    // here, as its reads would, before the schema vector is sized from it.
    in->ensureReadable(size_t {columnCount} * ColumnWireHeader::wireSize());
    // A column costs its schema, its object, its named entry and its name (twice: the schema's
    // copy and the one the result keys it by); a stream of headers is charged like any data.
    _ctx.budget->charge(uint64_t {columnCount} * sizeof(DecodedColumnSchema));
    _colSchemas.resize(columnCount);

    for (uint32_t i = 0; i < columnCount; ++i) {
        DecodedColumnSchema& schema = _colSchemas[i];
        in->readHeader(&schema.header);
        in->ensureReadable(schema.header.nameLen);
        _ctx.budget->charge(sizeof(db::NamedColumn) + 2 * uint64_t {schema.header.nameLen});
        schema.name.assign(in->current(), schema.header.nameLen);
        in->skip(schema.header.nameLen);

        refuseColumnClass(schema.header.valueType, schema.header.colKind, HEADER_REFUSALS);
        db::Column* column = nullptr;
        visitColumnClass(schema.header.valueType, schema.header.colKind,
                         [&]<typename ColumnT>(ColumnClass<ColumnT>) {
                             _ctx.budget->charge(sizeof(ColumnT));
                             column = _mem->alloc<ColumnT>();
                         });

        const db::ColumnTag tag = _dfMan->allocTag();
        db::NamedColumn* named = db::NamedColumn::create(_dfMan, column, tag);
        named->rename(_columnNames.emplace_back(schema.name));
        df->addColumn(named);
    }
}

// -- data ----------------------------------------------------------------------------------------

void QuorixProtoDecoder::decodeIncomingChunk(db::Dataframe* df) {
    constexpr CheckSite nullDataframe {SOURCE, 305};
    vexAssert(df, nullDataframe, "decodeIncomingChunk called with null dataframe");
    // Checked before the pending copy as well: the copy may target a column's decoding state (a
    // validity bitmap), which a second header that replaced the schemas has already destroyed.
    checkColumnCount(df);
    if (_ctx.remaining() > 0) {
        _ctx.dataframeStarted = true;
    }

    if (_ctx.deferred.active()) {
        continueDeferred(df);
    } else if (_ctx.pendingDst != nullptr) {
        const size_t n = std::min<uint64_t>(_ctx.remaining(), _ctx.pendingSize - _ctx.pendingDone);
        _ctx.inBuf->readData(static_cast<char*>(_ctx.pendingDst) + _ctx.pendingDone, n);
        _ctx.pendingDone += n;
        if (_ctx.pendingDone == _ctx.pendingSize) {
            _ctx.pendingDst = nullptr;
        }
    }
    if (_ctx.remaining() > 0) {
        decodeIncomingData(df);
    }
}

void QuorixProtoDecoder::continueDeferred(db::Dataframe* df) {
    DeferredUnit& unit = _ctx.deferred;
    _ctx.inBuf->skip(unit.take(_ctx.current(), _ctx.remaining()));
    if (!unit.complete()) {
        return;
    }
    // The unit's decoder runs again, now on the unit's bytes alone: every size it reads is
    // backed by bytes at hand, so it decodes the unit in one piece and then waits for more.
    const std::string_view bytes = unit.bytes();
    QuorixProtoInBuf unitBytes(bytes.size());
    std::memcpy(unitBytes.data(), bytes.data(), bytes.size());
    unitBytes.setSize(bytes.size());
    unit.clear();

    // Nothing inside the unit is deferred again: its bytes are all here. (A unit collected up to
    // an element the decoder refuses ends before that element, which the payload then brings.)
    QuorixProtoInBuf* payload = std::exchange(_ctx.inBuf, &unitBytes);
    const uint64_t messageCapacity = std::exchange(_ctx.messageCapacity, UINT64_MAX);
    const auto restore = [&] {
        _ctx.inBuf = payload;
        _ctx.messageCapacity = messageCapacity;
    };
    try {
        decodeIncomingData(df);
    } catch (...) {
        restore();
        throw;
    }
    restore();

    constexpr CheckSite wholeUnit {SOURCE, 380};
    vexAssert(unitBytes.remaining() == 0 && _ctx.pendingDst == nullptr && !unit.active(),
              wholeUnit, "A deferred unit of {} bytes was decoded only up to byte {}",
              unitBytes.size(), unitBytes.readPos());
}

void QuorixProtoDecoder::checkColumnCount(const db::Dataframe* df) const {
    constexpr CheckSite columnCountMismatch {SOURCE, 256};
    vexAssert(df->size() == _colSchemas.size(), columnCountMismatch,
              "Dataframe should have the same number of columns as we have read from the packet");
}

void QuorixProtoDecoder::decodeIncomingData(db::Dataframe* df) {
    checkColumnCount(df);

    while (_ctx.colIdx < _colSchemas.size()) {
        DecodedColumnSchema& schema = _colSchemas[_ctx.colIdx];
        db::Column* column = df->getColumns()[_ctx.colIdx]->getColumn();
        if (!decodeOneColumn(column, schema)) {
            return;
        }
        _ctx.colProgress = 0;
        ++_ctx.colIdx;
    }
}

bool QuorixProtoDecoder::decodeOneColumn(db::Column* column, DecodedColumnSchema& schema) {
    const uint32_t valueType = schema.header.valueType;
    const uint8_t colKind = schema.header.colKind;
    refuseColumnClass(valueType, colKind, DATA_REFUSALS);

    bool complete = false;
    visitColumnClass(valueType, colKind, [&]<typename ColumnT>(ColumnClass<ColumnT>) {
        // The schema and the dataframe come from the same header; a column of another class
        // here means they were mixed up, which must not become a write through a wrong type.
        constexpr CheckSite classMismatch {SOURCE, 340};
        vexAssert(column->getKind() == ColumnT::KIND, classMismatch,
                  "Column {} is a {}, but its schema announces a {}", _ctx.colIdx,
                  column->getTypeName(), ColumnT::TYPE_NAME);
        complete = decodeTyped(static_cast<ColumnT*>(column), &schema.state);
    });
    return complete;
}

// -- shared steps --------------------------------------------------------------------------------

namespace {

using Ctx = QuorixProtoDecoder::DecodeContext;

// Reads a vector column's row count once per dataframe and charges its rows, `rowBytes` each, to
// the budget.
bool readRowCount(Ctx& ctx, DfColumnState& st, size_t rowBytes) {
    if (st.rowCountRead) {
        return true;
    }
    if (ctx.remaining() < sizeof(uint32_t)) {
        return false;
    }
    const uint32_t rowCount = loadUnaligned<uint32_t>(ctx.current());
    ctx.budget->charge(uint64_t {rowCount} * rowBytes);
    ctx.inBuf->skip(sizeof(uint32_t));
    st.rowCount = rowCount;
    st.rowCountRead = true;
    return true;
}

bool readValidity(Ctx& ctx, DfColumnState& st) {
    if (st.validityRows != 0 || st.rowCount == 0) {
        return true;  // set up already (perhaps still completing as the pending copy), or empty
    }
    const uint64_t bitmapBytes = validityWordCount(st.rowCount) * sizeof(uint64_t);
    if (ctx.deferIfLarge(bitmapBytes, 0, bitmapBytes)) {
        return false;
    }
    st.validityRows = st.rowCount;
    st.validity.assign(validityWordCount(st.rowCount), 0);
    return ctx.copyOrPend(st.validity.data(), bitmapBytes);
}

// What every vector reader reads first: the row count, charged at the output's ROW_BYTES a row,
// and for an optional column the validity bitmap.
template <typename Out>
bool readRowCountAndValidity(Ctx& ctx, DfColumnState& st) {
    if (!readRowCount(ctx, st, Out::ROW_BYTES)) {
        return false;
    }
    if constexpr (Out::OPTIONAL) {
        return readValidity(ctx, st);
    }
    return true;
}

// -- readers -------------------------------------------------------------------------------------
//
// One reader per wire shape of a vector column. A reader owns the shape's rules: where a payload
// may cut it, what waits for all its bytes (DeferredUnit), where decoding resumes (colProgress,
// and the entity count). It writes the rows through an output, a template parameter (the
// per-row work stays inline): the classic column of the dataframe, or the columnar buffers.
// Each returns true when the column is complete for the current dataframe and false when the
// payload lacks the next unit it needs; before returning false it has consumed only what it
// recorded, and a later call continues from there.

// Fixed-width rows: the values back to back, taken whole as far as the payload holds them.
// An output has OPTIONAL, ROW_BYTES, WIDTH and take(ctx, from, end, st), which consumes the
// payload's values of rows [from, end).
template <typename Out>
bool readFixedWidthRows(Ctx& ctx, DfColumnState& st, Out out) {
    if (!readRowCountAndValidity<Out>(ctx, st)) {
        return false;
    }
    const uint64_t from = ctx.colProgress;
    const uint64_t end = from + std::min<uint64_t>(st.rowCount - from, ctx.remaining() / Out::WIDTH);
    out.take(ctx, from, end, st);
    ctx.colProgress = end;
    return end == st.rowCount;
}

// Length-prefixed rows (strings, embeddings, node-ID lists): per row a 4-byte length, then that
// many content bytes (a null row of an optional column has its length and no bytes). A row
// whose bytes are all in the payload is written whole; one larger than a message whose bytes
// are not all here is deferred and read again from its length; any other cut row is written at
// full size and completed by the pending copy, and decoding resumes at the next row.
// An output has OPTIONAL and ROW_BYTES, and:
//   begin(ctx, st)            room for the rows of this payload; returns the row to go on from
//                             (an output may take whole rows in bulk from the payload first)
//   checkLength(length)       refuses a length that is no whole number of its elements
//   nullRow(r)                a null row
//   whole(ctx, r, bytes, length)  a row whose content is all in the payload
//   cut(ctx, r, length)       a row at full size whose content the pending copy writes: its
//                             destination (which must not move until the copy is done)
template <typename Out>
bool readLengthPrefixedRows(Ctx& ctx, DfColumnState& st, Out out) {
    if (!readRowCountAndValidity<Out>(ctx, st)) {
        return false;
    }
    for (uint64_t r = out.begin(ctx, st); r < st.rowCount; ++r) {
        if (ctx.remaining() < sizeof(uint32_t)) {
            ctx.colProgress = r;
            return false;
        }
        if (Out::OPTIONAL && !isBitSet(st.validity, r)) {
            ctx.inBuf->skip(sizeof(uint32_t));  // a null row's length; no bytes follow
            out.nullRow(r);
            continue;
        }
        const uint32_t length = ctx.readU32();
        out.checkLength(length);
        if (ctx.remaining() >= length) {
            ctx.budget->charge(length);
            out.whole(ctx, r, ctx.current(), length);
            ctx.inBuf->skip(length);
            continue;
        }
        if (ctx.deferIfLarge(length, sizeof(uint32_t), sizeof(uint32_t) + uint64_t {length})) {
            ctx.colProgress = r;  // decoded again, whole, once its bytes are here
            return false;
        }
        ctx.budget->charge(length);
        ctx.copyOrPend(out.cut(ctx, r, length), length);  // the rest arrives as the pending copy
        ctx.colProgress = r + 1;
        return false;
    }
    return true;
}

// Entity lists: per row a 4-byte entry count, then 9-byte entries (kind byte, 8-byte id). A
// payload may end after a count (kept in the context) or between entries, never inside one.
// An output has ROW_BYTES, ENTRY_BYTES (what an entry costs it), and:
//   begin(ctx, st)                  room for the lists and entries this payload can hold
//   startList(ctx, r, count)        the count of row r was read
//   entriesOf(r)                    the entries row r has so far
//   append(r, entries, n)           n entries of row r, from the payload
//   endList(r)                      row r is complete
inline constexpr size_t ENTITY_ENTRY_BYTES = 9;

template <typename Out>
bool readEntityLists(Ctx& ctx, DfColumnState& st, Out out) {
    if (!readRowCount(ctx, st, Out::ROW_BYTES)) {
        return false;
    }
    out.begin(ctx, st);
    for (uint64_t r = ctx.colProgress; r < st.rowCount; ++r) {
        if (!ctx.entityCount) {
            if (ctx.remaining() < sizeof(uint32_t)) {
                ctx.colProgress = r;
                return false;
            }
            // Remembered in the context, so that a message ending right after the count
            // resumes with the list's first entry.
            const uint32_t count = loadUnaligned<uint32_t>(ctx.current());
            ctx.budget->charge(uint64_t {count} * Out::ENTRY_BYTES);
            ctx.inBuf->skip(sizeof(uint32_t));
            ctx.entityCount = count;
            out.startList(ctx, r, count);
        }
        const uint64_t done = out.entriesOf(r);
        if (done < *ctx.entityCount) {
            const size_t avail = ctx.remaining();
            if (avail == 0) {
                ctx.colProgress = r;
                return false;
            }
            if (avail < ENTITY_ENTRY_BYTES) {
                throwEntityEntrySplit();
            }
            const uint64_t take =
                std::min<uint64_t>(*ctx.entityCount - done, avail / ENTITY_ENTRY_BYTES);
            out.append(r, ctx.current(), take);
            ctx.inBuf->skip(take * ENTITY_ENTRY_BYTES);
            if (done + take < *ctx.entityCount) {
                // The list goes on in the next message, which must start at an entry.
                if (ctx.remaining() != 0) {
                    throwEntityEntrySplit();
                }
                ctx.colProgress = r;
                return false;
            }
        }
        out.endList(r);
        ctx.entityCount.reset();
    }
    return true;
}

// -- classic outputs: the dataframe's columns ----------------------------------------------------

// Fixed-width rows copied in one block into the column's vector.
template <typename T>
struct ClassicFixedWidth {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr bool OPTIONAL = false;
    static constexpr size_t ROW_BYTES = sizeof(T);
    static constexpr size_t WIDTH = sizeof(T);
    db::ColumnVector<T>* col;

    void take(Ctx& ctx, uint64_t from, uint64_t end, const DfColumnState& st) {
        // The elements the payload brings are appended and overwritten at once, so they need no
        // initialisation.
        reserveFixedWidthRows(col->getRaw(), end, st.rowCount);
        col->resizeForOverwrite(end);
        ctx.inBuf->readData(col->getRaw().data() + from, (end - from) * WIDTH);
    }
};

// Optional fixed-width rows: every row exists, set where the bitmap says it is present.
template <typename T>
struct ClassicOptionalFixedWidth {
    static constexpr bool OPTIONAL = true;
    static constexpr size_t ROW_BYTES = sizeof(std::optional<T>);
    static constexpr size_t WIDTH = sizeof(T);
    db::ColumnVector<std::optional<T>>* col;

    void take(Ctx& ctx, uint64_t from, uint64_t end, const DfColumnState& st) {
        auto& rows = col->getRaw();
        reserveRows(rows, end, st.rowCount);
        col->resize(end);
        const char* bytes = ctx.current();
        for (uint64_t r = from; r < end; ++r, bytes += WIDTH) {
            if (isBitSet(st.validity, r)) {
                rows[r] = loadUnaligned<T>(bytes);
            }
        }
        ctx.inBuf->skip((end - from) * WIDTH);
    }
};

// A length-prefixed value of the classic columns: a string, an embedding (floats in the arena)
// or a node-ID list.
template <typename Element>
struct LengthPrefixedValue {
    static void checkLength(uint32_t length) { checkContentLength<Element>(length); }
    // A value at full size, empty-filled, for the pending copy.
    static Element make(Ctx& ctx, uint32_t length) {
        if constexpr (std::is_same_v<Element, std::string>) {
            return std::string(length, '\0');
        } else if constexpr (std::is_same_v<Element, Embedding>) {
            return allocEmbedding(&ctx, length);
        } else {
            static_assert(std::is_same_v<Element, NodeIdList>);
            return makeNodeIdList(length);
        }
    }
};

// Length-prefixed rows appended to the column's vector.
template <typename Element>
struct ClassicLengthPrefixed : LengthPrefixedValue<Element> {
    static constexpr bool OPTIONAL = false;
    static constexpr size_t ROW_BYTES = sizeof(Element);
    db::ColumnVector<Element>* col;

    uint64_t begin(const Ctx& c, const DfColumnState& st) {
        // Room for the rows this payload can hold, at most. The container may move when a later
        // payload needs more room, but never while a pending copy targets one of its rows: that
        // copy is always finished before the next row is appended.
        reserveRows(col->getRaw(), c.colProgress + rowsAtMost(c, st.rowCount - c.colProgress),
                    st.rowCount);
        return c.colProgress;
    }
    void nullRow(uint64_t) {}
    void whole(Ctx& ctx, uint64_t r, const char* bytes, uint32_t length) {
        if constexpr (std::is_same_v<Element, std::string>) {
            col->getRaw().emplace_back(bytes, length);  // one copy
        } else {
            void* content = cut(ctx, r, length);
            if (length > 0) {  // an empty value may have no storage at all
                std::memcpy(content, bytes, length);
            }
        }
    }
    void* cut(Ctx& ctx, uint64_t, uint32_t length) {
        return contentOf(col->getRaw().emplace_back(this->make(ctx, length)));
    }
};

// Optional length-prefixed rows: every row the payload can hold exists (null until set), set
// in place.
template <typename Element>
struct ClassicOptionalLengthPrefixed : LengthPrefixedValue<Element> {
    static constexpr bool OPTIONAL = true;
    static constexpr size_t ROW_BYTES = sizeof(std::optional<Element>);
    db::ColumnVector<std::optional<Element>>* col;

    uint64_t begin(const Ctx& c, const DfColumnState& st) {
        // The same rule as above keeps a pending copy's target in place.
        const uint64_t end = c.colProgress + rowsAtMost(c, st.rowCount - c.colProgress);
        if (col->getRaw().size() < end) {
            reserveRows(col->getRaw(), end, st.rowCount);
            col->resize(end);
        }
        return c.colProgress;
    }
    void nullRow(uint64_t) {}
    void whole(Ctx& ctx, uint64_t r, const char* bytes, uint32_t length) {
        if constexpr (std::is_same_v<Element, std::string>) {
            col->getRaw()[r].emplace(bytes, length);  // one copy
        } else {
            void* content = cut(ctx, r, length);
            if (length > 0) {  // an empty value may have no storage at all
                std::memcpy(content, bytes, length);
            }
        }
    }
    void* cut(Ctx& ctx, uint64_t r, uint32_t length) {
        return contentOf(col->getRaw()[r].emplace(this->make(ctx, length)));
    }
};

// Entity lists, one db::EntityList per row.
struct ClassicEntityLists {
    static constexpr size_t ROW_BYTES = sizeof(db::EntityList);
    static constexpr size_t ENTRY_BYTES = sizeof(db::EntityListEntry);
    db::ColumnVector<db::EntityList>* col;

    void begin(const Ctx& ctx, const DfColumnState& st) {
        // The list in progress and every list this payload can hold (each starts with its
        // 4-byte entry count) exist; the rest are added as their bytes arrive.
        const uint64_t end = std::min<uint64_t>(
            st.rowCount, ctx.colProgress + 1 + ctx.remaining() / sizeof(uint32_t));
        if (col->getRaw().size() < end) {
            reserveRows(col->getRaw(), end, st.rowCount);
            col->resize(end);
        }
    }
    void startList(const Ctx& ctx, uint64_t r, uint32_t count) {
        // Room for the entries this payload holds; more is added as they arrive.
        col->getRaw()[r].reserve(std::min<uint64_t>(count, ctx.remaining() / ENTITY_ENTRY_BYTES));
    }
    uint64_t entriesOf(uint64_t r) const { return col->getRaw()[r].size(); }
    void append(uint64_t r, const char* entry, uint64_t n) {
        db::EntityList& list = col->getRaw()[r];
        for (uint64_t e = 0; e < n; ++e, entry += ENTITY_ENTRY_BYTES) {
            db::EntityListEntry& appended = list.append();
            appended.kind = static_cast<uint8_t>(entry[0]);
            appended.id = loadUnaligned<uint64_t>(entry + 1);
        }
    }
    void endList(uint64_t) {}
};

// -- columnar outputs: the buffers Arrow arrays take over ----------------------------------------

constexpr ptrdiff_t SHORT_STRING_BYTES = 32;

// How many characters of strings are written before they are checked for valid UTF-8: small
// enough to be checked from the first-level cache, large enough for the check's set-up to vanish.
constexpr size_t TEXT_SLICE_BYTES = 16 * 1024;

// The column's columnar rows of family Rows, started on first use.
template <typename Rows>
Rows& columnarRowsOf(DfColumnState& st) {
    if (Rows* rows = std::get_if<Rows>(&st.columnar)) {
        return *rows;
    }
    return st.columnar.emplace<Rows>();
}

// Makes room for the offsets of the rows the payload can hold, at most (each starts with a
// 4-byte length or count); returns that number of rows.
uint64_t reserveOffsets(const Ctx& ctx, const DfColumnState& st, ColumnarOffsets& offsets) {
    const uint64_t rowsHere = rowsAtMost(ctx, st.rowCount - ctx.colProgress);
    const uint64_t count = uint64_t {st.rowCount} + 1;
    if (offsets.wide) {
        reserveRows(offsets.offsets64, offsets.offsets64.size() + rowsHere, count);
    } else {
        reserveRows(offsets.offsets32, offsets.offsets32.size() + rowsHere, count);
    }
    return rowsHere;
}

// The content's new capacity (string characters, embedding floats) when `bytes` lacks room for
// a payload of `payload` bytes, with `rowsDone` of `rows` rows decoded: room for all rows at the
// length they have had so far (plus a sixteenth), so that the content moves once or twice rather
// than at every doubling; but never more than FIXED_WIDTH_ROWS_AHEAD times the bytes that
// arrived, so a row count that the data does not back reserves little.
uint64_t contentBytesToReserve(const db::ColumnStorage<char>& bytes, uint64_t rowsDone,
                               uint64_t rows, uint64_t payload) {
    const uint64_t needed = bytes.size() + payload;
    const double limit = static_cast<double>(needed) * FIXED_WIDTH_ROWS_AHEAD;
    double wanted = std::max(static_cast<double>(needed), 2.0 * bytes.capacity());
    if (rowsDone > 0) {
        const double perRow = static_cast<double>(bytes.size()) / static_cast<double>(rowsDone);
        wanted = std::max(wanted, perRow * static_cast<double>(rows) * 1.0625 + payload);
    }
    return std::max(needed, static_cast<uint64_t>(std::min(wanted, limit)));
}

// Optional int64, uint64 and double rows: their 8-byte values copied in one block (whatever the
// wire carries in a null row's slot); the bitmap is the column's validity.
struct ColumnarNumberRows {
    static constexpr bool OPTIONAL = true;
    static constexpr size_t ROW_BYTES = sizeof(uint64_t);
    static constexpr size_t WIDTH = sizeof(uint64_t);
    ColumnarNumbers& out;

    void take(Ctx& ctx, uint64_t from, uint64_t end, const DfColumnState& st) {
        reserveFixedWidthRows(out.values, end, st.rowCount);
        out.values.resize(end);
        ctx.inBuf->readData(out.values.data() + from, (end - from) * WIDTH);
    }
};

// The content bytes of strings (their characters) and of embeddings (their floats).
db::ColumnStorage<char>& contentBytesOf(ColumnarStrings& rows) { return rows.chars; }
db::ColumnStorage<char>& contentBytesOf(ColumnarEmbeddings& rows) { return rows.floatBytes; }

// Strings (ColumnarStrings) and embeddings (ColumnarEmbeddings): offsets, counted in units (a
// character, a float), into the content bytes. The unit is a constant, so that offsets and
// length checks take no division per row.
template <typename Rows, bool Optional>
struct ColumnarContentRows {
    static constexpr bool OPTIONAL = Optional;
    // A row costs its offset (64-bit at worst) besides its content, charged as it arrives.
    static constexpr size_t ROW_BYTES = sizeof(int64_t);
    static constexpr bool TEXT = std::is_same_v<Rows, ColumnarStrings>;
    static constexpr size_t UNIT = TEXT ? 1 : sizeof(float);
    Rows& rows;
    db::ColumnStorage<char>& content = contentBytesOf(rows);
    ColumnarOffsets& offsets = rows.offsets;

    uint64_t begin(Ctx& ctx, DfColumnState& st) {
        // Room for the rows and the characters this payload can hold, at most: storage follows
        // the bytes that arrived, whatever the row count announces. A pending copy into the
        // characters is always finished before this runs again, so they may move here.
        const uint64_t rowsHere = reserveOffsets(ctx, st, offsets);
        if (content.capacity() - content.size() < ctx.remaining()) {
            db::reserveStorage(content, contentBytesToReserve(content, ctx.colProgress,
                                                              st.rowCount, ctx.remaining()));
        }
        if (!offsets.wide && content.size() + ctx.remaining() <= static_cast<uint64_t>(INT32_MAX)) {
            return appendWholeValues(ctx, st, rowsHere);
        }
        return ctx.colProgress;
    }
    void checkLength(uint32_t length) const {
        if (length % UNIT != 0) {
            throwBadEmbeddingLength(length);
        }
    }
    void nullRow(uint64_t) { offsets.endRow(content.size() / UNIT); }
    void whole(Ctx&, uint64_t r, const char* bytes, uint32_t length) {
        const size_t at = content.size();
        content.resize(at + length);
        std::memcpy(content.data() + at, bytes, length);
        offsets.endRow((at + length) / UNIT);
        if constexpr (TEXT) {
            if (!common::utf8::isValid({content.data() + at, length})) {
                rows.noteInvalidText(r);
            }
        }
    }
    void* cut(Ctx&, uint64_t r, uint32_t length) {
        const size_t at = content.size();
        content.resize(at + length);
        offsets.endRow((at + length) / UNIT);
        if constexpr (TEXT) {
            rows.uncheckedTextRows.push_back(r);
        }
        return content.data() + at;
    }

    // Appends the rows whose bytes the payload holds entirely, up to `rowsHere` of them,
    // straight from it; returns the row it stopped at, where the row by row reading goes on
    // (a row cut by the payload's end, or a length it refuses). The content bytes and offsets
    // are sized for the payload at most first (it cannot hold more; the offsets stay 32-bit, as
    // the caller checked), then cut back to what was written.
    uint64_t appendWholeValues(Ctx& ctx, const DfColumnState& st, uint64_t rowsHere) {
        const char* in = ctx.current();
        const char* const inEnd = in + ctx.remaining();
        size_t charsEnd = content.size();
        size_t offsetsEnd = offsets.offsets32.size();
        content.resize(charsEnd + ctx.remaining());
        offsets.offsets32.resize(offsetsEnd + rowsHere);
        char* chars = content.data();
        int32_t* ends = offsets.offsets32.data();
        uint64_t charged = 0;
        uint64_t r = ctx.colProgress;
        // Strings are checked a slice at a time, while the slice is still in the first-level
        // cache.
        uint64_t sliceRow = r;
        size_t sliceChars = charsEnd;
        const auto checkSlice = [&](uint64_t endRow) {
            const size_t sliceRows = endRow - sliceRow;
            const int32_t* sliceOffsets = ends + (offsetsEnd - sliceRows) - 1;
            if constexpr (TEXT) {
                if (const auto bad =
                        common::utf8::firstInvalidString(chars, sliceOffsets, sliceRows)) {
                    rows.noteInvalidText(sliceRow + *bad);
                }
            }
            sliceRow = endRow;
            sliceChars = charsEnd;
        };
        for (; r < st.rowCount && inEnd - in >= static_cast<ptrdiff_t>(sizeof(uint32_t)); ++r) {
            if (OPTIONAL && !isBitSet(st.validity, r)) {
                in += sizeof(uint32_t);  // a null row's length; no bytes follow
                ends[offsetsEnd++] = static_cast<int32_t>(charsEnd / UNIT);
                continue;
            }
            const uint32_t length = loadUnaligned<uint32_t>(in);
            if (length % UNIT != 0) {
                break;  // refused by the row by row reading
            }
            if (static_cast<uint64_t>(inEnd - in) - sizeof(uint32_t) < length) {
                break;  // cut by the payload's end: the row by row reading takes it
            }
            in += sizeof(uint32_t);
            if (length <= SHORT_STRING_BYTES && inEnd - in >= SHORT_STRING_BYTES) {
                // A short string is copied as a block of fixed size, without a call: the bytes
                // after it, read from the payload and written past the characters, are
                // overwritten by the next string or cut off (the characters were sized for the
                // whole payload).
                std::memcpy(chars + charsEnd, in, SHORT_STRING_BYTES);
            } else {
                std::memcpy(chars + charsEnd, in, length);
            }
            in += length;
            charsEnd += length;
            charged += length;
            ends[offsetsEnd++] = static_cast<int32_t>(charsEnd / UNIT);
            if constexpr (TEXT) {
                if (charsEnd - sliceChars >= TEXT_SLICE_BYTES) {
                    checkSlice(r + 1);
                }
            }
        }
        if constexpr (TEXT) {
            if (r > sliceRow) {
                checkSlice(r);
            }
        }
        content.resize(charsEnd);
        offsets.offsets32.resize(offsetsEnd);
        ctx.inBuf->skip(static_cast<size_t>(in - ctx.current()));
        ctx.budget->charge(charged);
        return r;
    }
};

// Entity lists: offsets into the entities, their types (0 node, 1 edge) and their ids.
struct ColumnarEntityListRows {
    static constexpr size_t ROW_BYTES = sizeof(int64_t);
    static constexpr size_t ENTRY_BYTES = ENTITY_ENTRY_BYTES;
    ColumnarEntityLists& out;

    void begin(const Ctx& ctx, const DfColumnState& st) {
        // Room for the lists (each starts with its 4-byte count) and the entries this payload
        // can hold, at most.
        reserveOffsets(ctx, st, out.offsets);
        const size_t entriesHere = ctx.remaining() / ENTITY_ENTRY_BYTES;
        if (out.ids.capacity() - out.ids.size() < entriesHere) {
            const size_t room = std::max(out.ids.size() + entriesHere, 2 * out.ids.capacity());
            db::reserveStorage(out.ids, room);
            db::reserveStorage(out.types, room);
        }
    }
    void startList(const Ctx&, uint64_t, uint32_t) {}
    uint64_t entriesOf(uint64_t) const { return out.ids.size() - out.offsets.rowStart(); }
    void append(uint64_t, const char* entry, uint64_t n) {
        const size_t at = out.ids.size();
        out.ids.resize(at + n);
        out.types.resize(at + n);
        for (uint64_t e = 0; e < n; ++e, entry += ENTITY_ENTRY_BYTES) {
            out.types[at + e] = entry[0] != 0 ? 1 : 0;  // the types' dictionary: node, edge
            out.ids[at + e] = loadUnaligned<uint64_t>(entry + 1);
        }
    }
    void endList(uint64_t) { out.offsets.endRow(out.ids.size()); }
};

}  // namespace

ColumnarColumns QuorixProtoDecoder::takeColumnarColumns() {
    ColumnarColumns columns(_colSchemas.size());
    for (size_t i = 0; i < _colSchemas.size(); ++i) {
        DecodedColumnSchema& schema = _colSchemas[i];
        if (std::holds_alternative<std::monostate>(schema.state.columnar)) {
            continue;
        }
        ColumnarColumn& taken = columns[i].emplace();
        taken.rows = schema.state.rowCount;
        taken.optional =
            schema.header.colKind == static_cast<uint8_t>(WireColumnKind::OptionalVector);
        taken.validity = std::exchange(schema.state.validity, {});
        taken.data = std::exchange(schema.state.columnar, std::monostate {});
    }
    return columns;
}

// -- constants -----------------------------------------------------------------------------------

namespace {

// A constant's value of `length` content bytes, its length just read after `presenceBytes`
// bytes: true when deferred (DeferredUnit); the constant is then decoded again from its start.
template <typename T>
bool deferLargeConstant(QuorixProtoDecoder::DecodeContext* ctx, size_t presenceBytes,
                        uint32_t length) {
    checkContentLength<T>(length);
    const size_t consumed = presenceBytes + sizeof(uint32_t);
    return ctx->deferIfLarge(length, consumed, consumed + uint64_t {length});
}

// Marks a constant whose value is being completed by the pending copy as done: the copy alone
// finishes it, so decoding moves on to the next column.
bool finishByPendingCopy(QuorixProtoDecoder::DecodeContext* ctx) {
    ++ctx->colIdx;
    ctx->colProgress = 0;
    return false;
}

// Decodes the value of a constant (or of an optional constant after its presence byte) into
// `value` and reports via `store` when it is set. Returns true when complete, false to wait or
// when the pending copy completes it (then colIdx has moved on). `presenceBytes` is the number
// of bytes the constant took before its value (1 for an optional constant's presence byte): a
// value larger than a message is deferred from there and decoded again as a whole.
template <typename T, typename Store>
bool decodeConstValue(QuorixProtoDecoder::DecodeContext* ctx, size_t presenceBytes, Store store) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (ctx->remaining() < sizeof(uint32_t)) {
            return false;
        }
        const uint32_t length = ctx->readU32();
        if (ctx->remaining() >= length) {
            ctx->budget->charge(length);
            store(std::string(ctx->current(), length));
            ctx->inBuf->skip(length);
            return true;
        }
        if (deferLargeConstant<std::string>(ctx, presenceBytes, length)) {
            return false;
        }
        ctx->budget->charge(length);
        std::string& value = store(std::string(length, '\0'));
        return ctx->copyOrPend(value.data(), length) || finishByPendingCopy(ctx);
    } else if constexpr (std::is_same_v<T, Embedding>) {
        if (ctx->remaining() < sizeof(uint32_t)) {
            return false;
        }
        const uint32_t length = ctx->readU32();
        if (deferLargeConstant<Embedding>(ctx, presenceBytes, length)) {
            return false;
        }
        ctx->budget->charge(length);
        const Embedding& value = store(allocEmbedding(ctx, length));
        return ctx->copyOrPend(contentOf(value), length) || finishByPendingCopy(ctx);
    } else {
        static_assert(std::is_trivially_copyable_v<T>);
        if (ctx->remaining() < sizeof(T)) {
            return false;
        }
        store(loadUnaligned<T>(ctx->current()));
        ctx->inBuf->skip(sizeof(T));
        return true;
    }
}

template <typename T>
bool decodeConst(QuorixProtoDecoder::DecodeContext* ctx, db::ColumnConst<T>* col) {
    return decodeConstValue<T>(ctx, 0, [col](T value) -> T& {
        col->set(std::move(value));
        return col->getRaw();
    });
}

template <typename T>
bool decodeOptConst(QuorixProtoDecoder::DecodeContext* ctx, db::ColumnConst<std::optional<T>>* col) {
    if (ctx->remaining() == 0) {
        return false;
    }
    if (ctx->readU8() == 0) {
        col->set(std::nullopt);
        return true;
    }
    return decodeConstValue<T>(ctx, 1, [col](T value) -> T& {
        col->set(std::optional<T>(std::move(value)));
        return *col->getRaw();
    });
}

}  // namespace

// -- lists ---------------------------------------------------------------------------------------

namespace {

// List values: elements of a tag byte and a value (8 bytes for tags 0-2, 1 for tag 3; a 4-byte
// length and its bytes for a string or embedding; for a nested list its element count and value
// bytes, then its elements), depth first. One reader walks them, keeping the elements still to
// come in each open list (DecodeContext::openLists); the output `Out` writes them:
//   RESERVES_AHEAD                   whether opening a list reserves its storage from the counts
//   openRows(count, valueBytes)      the outer list of a ListElement column's rows was opened
//   fixedRun(tag, at, avail, most)   number or bool elements of type `tag` from `at` (tag first),
//                                    at least one and at most `most`, as far as `avail` bytes
//                                    hold them: how many it wrote
//   content(tag, length)             a string or embedding of `length` bytes: room to fill
//   contentDone(tag, dst, length, whole)  it was filled (`whole`) or the rest arrives later
//   openList(count, valueBytes)      a nested list element, whose elements follow
//   closeList()                      the innermost open list is complete
// A message may end between two elements and inside a string's or embedding's bytes (the rest
// is the pending copy); an element's tag and fixed part arrive whole.
template <typename Out>
bool readListValues(Ctx& ctx, Out& out) {
    std::vector<uint64_t>& open = ctx.openLists;
    if (open.empty()) {
        return true;
    }
    // Elements are read through a local cursor, handed back to the input buffer before each
    // step that reads from it itself (strings, embeddings, deferral) and on the way out; the
    // innermost list's count is kept in `left` meanwhile.
    const char* p = ctx.current();
    const char* const end = p + ctx.remaining();
    uint64_t left = open.back();
    const auto handBack = [&] {
        ctx.inBuf->skip(static_cast<size_t>(p - ctx.current()));
        open.back() = left;
    };
    for (;;) {
        if (left == 0) {
            open.pop_back();
            out.closeList();
            if (open.empty()) {
                ctx.inBuf->skip(static_cast<size_t>(p - ctx.current()));
                return true;
            }
            left = open.back();
            continue;
        }
        const auto avail = static_cast<size_t>(end - p);
        if (avail == 0) {
            handBack();
            return false;
        }
        const uint8_t tag = static_cast<uint8_t>(p[0]);
        switch (tag) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const size_t stride = tag == 3 ? 2 : 9;
                if (avail < stride) {
                    handBack();
                    return false;
                }
                const uint64_t written = out.fixedRun(tag, p, avail, left);
                left -= written;
                p += written * stride;
                break;
            }
            case 4:
            case 5: {
                if (avail < 5) {
                    handBack();
                    return false;
                }
                const uint32_t length = loadUnaligned<uint32_t>(p + 1);
                p += 5;
                handBack();
                if (tag == 5) {
                    checkContentLength<Embedding>(length);
                }
                if (ctx.deferIfLarge(length, 5, 5 + uint64_t {length})) {
                    return false;
                }
                ctx.budget->charge(length);
                void* dst = out.content(tag, length);
                --left;
                open.back() = left;
                const bool whole = ctx.copyOrPend(dst, length);
                out.contentDone(tag, dst, length, whole);
                if (!whole) {
                    return false;
                }
                p = ctx.current();
                break;
            }
            case 6: {
                if (avail < 9) {
                    handBack();
                    return false;
                }
                if (open.size() >= QuorixProtoDecoder::MAX_LIST_NESTING) {
                    throwListTooDeep();
                }
                const uint32_t count = loadUnaligned<uint32_t>(p + 1);
                const uint32_t valueBytes = loadUnaligned<uint32_t>(p + 5);
                db::checkListReservation(count, valueBytes);
                if constexpr (Out::RESERVES_AHEAD) {
                    handBack();
                    if (ctx.deferListIfLarge(listStorageBytes(count, valueBytes), 0, 1,
                                             open.size())) {
                        return false;  // decoded again from its tag
                    }
                }
                ctx.budget->charge(listStorageBytes(count, valueBytes));
                p += 9;
                out.openList(count, valueBytes);
                open.back() = left - 1;
                open.push_back(count);
                left = count;
                break;
            }
            default:
                handBack();
                db::throwUnknownListBufferTypeTag();
        }
    }
}

// A ListElement column: its row count, its value bytes, then one element per row.
template <typename Out>
bool readListElementRows(Ctx& ctx, DfColumnState& st, Out out) {
    if (!readRowCount(ctx, st, sizeof(db::ListElementView))) {
        return false;
    }
    if (ctx.colProgress == 0) {
        if (ctx.remaining() < sizeof(uint32_t)) {
            return false;
        }
        const uint32_t valueBytes = ctx.readU32();
        db::checkListReservation(st.rowCount, valueBytes);
        const uint64_t rowViews = uint64_t {st.rowCount} * sizeof(db::ListElementView);
        if (Out::RESERVES_AHEAD &&
            ctx.deferListIfLarge(listStorageBytes(st.rowCount, valueBytes) + rowViews,
                                 sizeof(uint32_t), st.rowCount, 1)) {
            return false;
        }
        ctx.budget->charge(listStorageBytes(st.rowCount, valueBytes));
        out.openRows(st.rowCount, valueBytes);
        ctx.openLists.push_back(st.rowCount);
        ctx.colProgress = 1;
    }
    return readListValues(ctx, out);
}

// Into the client's list storage: each list reserved from its counts and filled through a
// cursor; the outer list's elements are the rows of `rows` (when given).
struct ClassicListValues {
    static constexpr bool RESERVES_AHEAD = true;
    Ctx& ctx;
    db::ColumnVector<db::ListElementView>* rows;

    void closeList() { ctx.listCursors.pop_back(); }

    void openRows(uint32_t count, uint32_t valueBytes) {
        ctx.listCursors.push_back(ctx.listBuf->reserveList(count, valueBytes));
        rows->resize(count);
    }
    uint64_t fixedRun(uint8_t tag, const char* at, size_t, uint64_t) {
        write([&](db::ListWriteCursor& top) { return top.writeRaw(at, tag == 3 ? 2 : 9); });
        return 1;
    }
    void* content(uint8_t tag, uint32_t length) {
        if (tag == 4) {
            char* chars = ctx.charBuf->alloc(length);
            write([&](db::ListWriteCursor& top) {
                return top.writeValue(db::ListBufferTypeTag::String,
                                      ctx.charBuf->getView(chars, length));
            });
            return chars;
        }
        const Embedding floats = allocEmbedding(&ctx, length);
        write([&](db::ListWriteCursor& top) {
            return top.writeValue(db::ListBufferTypeTag::Embedding, floats);
        });
        return contentOf(floats);
    }
    void contentDone(uint8_t, const void*, uint32_t, bool) {}
    void openList(uint32_t count, uint32_t valueBytes) {
        const db::ListWriteCursor nested = ctx.listBuf->reserveList(count, valueBytes);
        write([&](db::ListWriteCursor& top) {
            return top.writeValue(db::ListBufferTypeTag::List, nested.list);
        });
        ctx.listCursors.push_back(nested);  // a deque: the cursors below stay valid
    }

private:
    // Writes an element into the innermost open list; an element of the outer list is a row.
    template <typename Write>
    void write(Write&& writeInto) {
        db::ListWriteCursor& top = ctx.listCursors.back();
        const uint64_t index = top.written;
        const db::ListElementView view = writeInto(top);
        if (rows != nullptr && ctx.listCursors.size() == 1) {
            rows->getRaw()[index] = view;
        }
    }
};

// Into the columnar buffers of each depth (ColumnarListValues). Nothing is reserved from the
// counts: the buffers grow with the elements that arrive.
struct ColumnarListRows {
    static constexpr bool RESERVES_AHEAD = false;

    // `depth`: the lists open (at the depth of the innermost one's elements, plus one).
    ColumnarListRows(ColumnarListValues& values, size_t depth) : values(values), depth(depth) {
        if (depth > 0) {
            top = &values.level(depth - 1);
        }
    }

    void openRows(uint32_t, uint32_t) {
        depth = 1;
        top = &values.level(0);
    }
    void closeList() {
        if (--depth > 0) {
            top = values.levels[depth - 1].get();
        }
    }
    // The elements of one type that follow each other in the innermost list, as far as the
    // payload holds them, in one go.
    uint64_t fixedRun(uint8_t tag, const char* at, size_t avail, uint64_t most) {
        const size_t stride = tag == 3 ? 2 : 9;
        uint64_t count = 1;
        for (size_t next = stride; count < most && next + stride <= avail &&
                                   static_cast<uint8_t>(at[next]) == tag;
             next += stride) {
            ++count;
        }
        top->noteElements(tag, count);
        top->addFixedRun(tag, at, count, stride);
        return count;
    }
    void* content(uint8_t tag, uint32_t length) {
        top->noteElements(tag);
        return tag == 4 ? top->addString(length) : top->addEmbedding(length);
    }
    void contentDone(uint8_t tag, const void* dst, uint32_t length, bool whole) {
        if (tag != 4) {
            return;
        }
        // Text is checked while it is in the cache; a string a later message completes is
        // checked when the arrays are made.
        ColumnarStrings& strings = top->strings;
        const uint64_t index = strings.offsets.rowCount() - 1;
        if (!whole) {
            strings.uncheckedTextRows.push_back(index);
        } else if (!common::utf8::isValid({static_cast<const char*>(dst), length})) {
            strings.noteInvalidText(index);
        }
    }
    void openList(uint32_t count, uint32_t) {
        ColumnarListLevel& next = values.level(depth);
        top->noteElements(6);
        top->addList(next.elements, count);
        top = &next;
        ++depth;
    }

private:
    ColumnarListValues& values;
    size_t depth;                      // lists open
    ColumnarListLevel* top {nullptr};  // the depth the innermost open list's elements are at
};

bool decodeListConst(QuorixProtoDecoder::DecodeContext* ctx, db::ColumnConst<db::ListView>* col) {
    if (ctx->colProgress == 0) {
        if (ctx->remaining() < 2 * sizeof(uint32_t)) {
            return false;
        }
        const uint32_t count = ctx->readU32();
        const uint32_t valueBytes = ctx->readU32();
        db::checkListReservation(count, valueBytes);
        if (ctx->deferListIfLarge(listStorageBytes(count, valueBytes), 2 * sizeof(uint32_t),
                                  count, 1)) {
            return false;
        }
        ctx->budget->charge(listStorageBytes(count, valueBytes));
        const db::ListWriteCursor cursor = ctx->listBuf->reserveList(count, valueBytes);
        ctx->listCursors.push_back(cursor);
        ctx->openLists.push_back(count);
        col->set(cursor.list);
        ctx->colProgress = 1;
    }
    ClassicListValues out {*ctx, nullptr};
    return readListValues(*ctx, out);
}

}  // namespace

// -- dispatch by class ---------------------------------------------------------------------------

template <typename ColumnT>
bool QuorixProtoDecoder::decodeTyped(ColumnT* col, DfColumnState* st) {
    using Element = typename ColumnT::Element;
    using Value = typename ValueOf<Element>::type;
    constexpr bool optional = IsOptional<Element>::value;
    // Columnar output (setColumnarOutput) for the classes the column-class table marks.
    const bool columnar = IS_COLUMNAR_CLASS<ColumnT> && _columnar;
    if constexpr (ColumnT::KIND >> 8 == static_cast<uint8_t>(db::ContainerKind::Vector)) {
        if constexpr (std::is_same_v<Element, db::EntityList>) {
            return columnar ? readEntityLists(
                                  _ctx, *st, ColumnarEntityListRows {columnarRowsOf<ColumnarEntityLists>(*st)})
                            : readEntityLists(_ctx, *st, ClassicEntityLists {col});
        } else if constexpr (std::is_same_v<Element, db::ListElementView>) {
            return columnar ? readListElementRows(_ctx, *st,
                                                  ColumnarListRows(columnarRowsOf<ColumnarListValues>(*st),
                                                                   _ctx.openLists.size()))
                            : readListElementRows(_ctx, *st, ClassicListValues {_ctx, col});
        } else if constexpr (IS_LENGTH_PREFIXED<Value>) {
            if constexpr (IS_COLUMNAR_CLASS<ColumnT>) {
                if (columnar) {
                    using Rows = std::conditional_t<std::is_same_v<Value, Embedding>,
                                                    ColumnarEmbeddings, ColumnarStrings>;
                    return readLengthPrefixedRows(
                        _ctx, *st, ColumnarContentRows<Rows, optional> {columnarRowsOf<Rows>(*st)});
                }
            }
            if constexpr (optional) {
                return readLengthPrefixedRows(_ctx, *st, ClassicOptionalLengthPrefixed<Value> {{}, col});
            } else {
                return readLengthPrefixedRows(_ctx, *st, ClassicLengthPrefixed<Value> {{}, col});
            }
        } else {
            if constexpr (IS_COLUMNAR_CLASS<ColumnT>) {
                static_assert(optional && sizeof(Value) == ColumnarNumberRows::WIDTH);
                if (columnar) {
                    return readFixedWidthRows(
                        _ctx, *st, ColumnarNumberRows {columnarRowsOf<ColumnarNumbers>(*st)});
                }
            }
            if constexpr (optional) {
                return readFixedWidthRows(_ctx, *st, ClassicOptionalFixedWidth<Value> {col});
            } else {
                return readFixedWidthRows(_ctx, *st, ClassicFixedWidth<Value> {col});
            }
        }
    } else if constexpr (std::is_same_v<Element, db::PropertyNull>) {
        // Holds its one null row in every dataframe, also after the column was cleared.
        col->set(db::PropertyNull {});
        return true;
    } else if constexpr (std::is_same_v<Element, db::ListView>) {
        return decodeListConst(&_ctx, col);
    } else if constexpr (optional) {
        return decodeOptConst<Value>(&_ctx, col);
    } else {
        return decodeConst<Element>(&_ctx, col);
    }
}

}  // namespace net::proto
