#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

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

// A new element whose content has room for `length` wire bytes. A string whose bytes are all in
// the payload is built from them directly (one copy); everything else is made empty-filled and
// then copied into (or completed by the pending copy).
template <typename Element>
Element makeLengthPrefixed(QuorixProtoDecoder::DecodeContext* ctx, uint32_t length) {
    if constexpr (std::is_same_v<Element, std::string>) {
        return std::string(length, '\0');
    } else if constexpr (std::is_same_v<Element, Embedding>) {
        return allocEmbedding(ctx, length);
    } else {
        static_assert(std::is_same_v<Element, NodeIdList>);
        (void)ctx;
        return makeNodeIdList(length);
    }
}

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

// A value of `length` content bytes whose 4-byte length has just been read: true when it is
// larger than a message and not all here, and so deferred (DeferredUnit).
template <typename Element>
bool deferLargeContent(QuorixProtoDecoder::DecodeContext* ctx, uint32_t length) {
    checkContentLength<Element>(length);
    return ctx->deferIfLarge(length, sizeof(uint32_t), sizeof(uint32_t) + uint64_t {length});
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

// The column classes that columnar output decodes into ColumnarRows.
template <typename ColumnT>
constexpr bool IS_COLUMNAR_STRING =
    std::is_same_v<ColumnT, db::ColumnVector<std::string>> ||
    std::is_same_v<ColumnT, db::ColumnVector<std::optional<std::string>>>;
template <typename ColumnT>
constexpr bool IS_COLUMNAR_EMBEDDING =
    std::is_same_v<ColumnT, db::ColumnVector<Embedding>> ||
    std::is_same_v<ColumnT, db::ColumnVector<std::optional<Embedding>>>;
template <typename ColumnT>
constexpr bool IS_COLUMNAR_OPTIONAL_VALUE =
    std::is_same_v<ColumnT, db::ColumnVector<std::optional<long>>> ||
    std::is_same_v<ColumnT, db::ColumnVector<std::optional<unsigned long>>> ||
    std::is_same_v<ColumnT, db::ColumnVector<std::optional<double>>>;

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
    _ctx.entityCount.reset();
    _ctx.deferred.clear();
    _ctx.dataframeStarted = false;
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
        if constexpr (IS_COLUMNAR_STRING<ColumnT>) {
            if (_columnar) {
                complete = decodeColumnarContent(
                    &schema.state, IsOptional<typename ColumnT::Element>::value, 1);
                return;
            }
        } else if constexpr (IS_COLUMNAR_EMBEDDING<ColumnT>) {
            if (_columnar) {
                complete = decodeColumnarContent(
                    &schema.state, IsOptional<typename ColumnT::Element>::value, sizeof(float));
                return;
            }
        } else if constexpr (IS_COLUMNAR_OPTIONAL_VALUE<ColumnT>) {
            if (_columnar) {
                complete = decodeColumnarOptionalValues(&schema.state);
                return;
            }
        } else if constexpr (std::is_same_v<ColumnT, db::ColumnVector<db::EntityList>>) {
            if (_columnar) {
                complete = decodeColumnarEntities(&schema.state);
                return;
            }
        }
        complete = decodeTyped(static_cast<ColumnT*>(column), &schema.state);
    });
    return complete;
}

// -- shared steps --------------------------------------------------------------------------------

bool QuorixProtoDecoder::readRowCount(DfColumnState* st, size_t rowBytes) {
    if (st->rowCountRead) {
        return true;
    }
    if (_ctx.remaining() < sizeof(uint32_t)) {
        return false;
    }
    const uint32_t rowCount = loadUnaligned<uint32_t>(_ctx.current());
    _ctx.budget->charge(uint64_t {rowCount} * rowBytes);
    _ctx.inBuf->skip(sizeof(uint32_t));
    st->rowCount = rowCount;
    st->rowCountRead = true;
    return true;
}

bool QuorixProtoDecoder::readValidity(DfColumnState* st) {
    if (st->validityRows != 0 || st->rowCount == 0) {
        return true;  // set up already (perhaps still completing as the pending copy), or empty
    }
    const uint64_t bitmapBytes = validityWordCount(st->rowCount) * sizeof(uint64_t);
    if (_ctx.deferIfLarge(bitmapBytes, 0, bitmapBytes)) {
        return false;
    }
    st->validityRows = st->rowCount;
    st->validity.assign(validityWordCount(st->rowCount), 0);
    return _ctx.copyOrPend(st->validity.data(), bitmapBytes);
}

// -- fixed-width vectors -------------------------------------------------------------------------

template <typename T>
bool QuorixProtoDecoder::decodeFixedWidth(db::ColumnVector<T>* col, DfColumnState* st) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!readRowCount(st, sizeof(T))) {
        return false;
    }
    // The column holds the elements copied so far; the ones this payload brings are appended
    // (and overwritten at once, so they need no initialisation).
    constexpr size_t width = sizeof(T);
    const uint64_t arrived =
        std::min<uint64_t>(st->rowCount - _ctx.colProgress, _ctx.remaining() / width);
    const uint64_t end = _ctx.colProgress + arrived;
    reserveFixedWidthRows(col->getRaw(), end, st->rowCount);
    col->resizeForOverwrite(end);
    _ctx.inBuf->readData(col->getRaw().data() + _ctx.colProgress, arrived * width);
    _ctx.colProgress = end;
    return end == st->rowCount;
}

template <typename T>
bool QuorixProtoDecoder::decodeOptionalFixedWidth(db::ColumnVector<std::optional<T>>* col,
                                                  DfColumnState* st) {
    if (!readRowCount(st, sizeof(std::optional<T>))) {
        return false;
    }
    auto& rows = col->getRaw();
    if (!readValidity(st)) {
        return false;
    }
    constexpr size_t width = sizeof(T);
    const uint64_t available = _ctx.remaining() / width;
    const uint64_t end = std::min<uint64_t>(st->rowCount, _ctx.colProgress + available);
    reserveRows(rows, end, st->rowCount);
    col->resize(end);
    const char* bytes = _ctx.current();
    for (uint64_t r = _ctx.colProgress; r < end; ++r, bytes += width) {
        if (isBitSet(st->validity, r)) {
            rows[r] = loadUnaligned<T>(bytes);
        }
    }
    _ctx.inBuf->skip((end - _ctx.colProgress) * width);
    _ctx.colProgress = end;
    return end == st->rowCount;
}

// -- columnar output -----------------------------------------------------------------------------

namespace {

constexpr ptrdiff_t SHORT_STRING_BYTES = 32;

// Starts the columnar rows of a column with offsets (one per row, after a first 0) and makes
// room for the offsets of the rows the payload can hold, at most (each starts with a 4-byte
// length or count); returns that number of rows.
uint64_t startColumnarRows(const QuorixProtoDecoder::DecodeContext& ctx, DfColumnState* st) {
    ColumnarRows& out = st->columnar;
    if (!out.used) {
        out.used = true;
        out.offsets32.assign(1, 0);
    }
    const uint64_t rowsHere = rowsAtMost(ctx, st->rowCount - ctx.colProgress);
    const uint64_t offsets = uint64_t {st->rowCount} + 1;
    if (out.wideOffsets) {
        reserveRows(out.offsets64, out.offsets64.size() + rowsHere, offsets);
    } else {
        reserveRows(out.offsets32, out.offsets32.size() + rowsHere, offsets);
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

}  // namespace

namespace {

// How many characters of strings are written before they are checked for valid UTF-8: small
// enough to be checked from the first-level cache, large enough for the check's set-up to vanish.
constexpr size_t TEXT_SLICE_BYTES = 16 * 1024;

}  // namespace

template <size_t Unit>
uint64_t QuorixProtoDecoder::appendWholeValues(DfColumnState* st, bool optional,
                                               uint64_t rowsHere) {
    constexpr size_t unit = Unit;
    // The rows whose bytes the payload holds entirely, straight from it: the content bytes and
    // offsets are sized for the payload at most first (it cannot hold more; the offsets stay
    // 32-bit, as the caller checked), then cut back to what was written.
    ColumnarRows& out = st->columnar;
    const char* in = _ctx.current();
    const char* const inEnd = in + _ctx.remaining();
    size_t charsEnd = out.bytes.size();
    size_t offsetsEnd = out.offsets32.size();
    out.bytes.resize(charsEnd + _ctx.remaining());
    out.offsets32.resize(offsetsEnd + rowsHere);
    char* chars = out.bytes.data();
    int32_t* offsets = out.offsets32.data();
    uint64_t charged = 0;
    uint64_t r = _ctx.colProgress;
    // Strings are checked a slice at a time, while the slice is still in the first-level cache.
    constexpr bool text = unit == 1;
    uint64_t sliceRow = r;
    size_t sliceChars = charsEnd;
    const auto checkSlice = [&](uint64_t endRow) {
        const size_t rows = endRow - sliceRow;
        const int32_t* sliceOffsets = offsets + (offsetsEnd - rows) - 1;
        if (const auto bad = common::utf8::firstInvalidString(chars, sliceOffsets, rows)) {
            out.noteInvalidText(sliceRow + *bad);
        }
        sliceRow = endRow;
        sliceChars = charsEnd;
    };
    for (; r < st->rowCount && inEnd - in >= static_cast<ptrdiff_t>(sizeof(uint32_t)); ++r) {
        if (optional && !isBitSet(st->validity, r)) {
            in += sizeof(uint32_t);  // a null row's length; no bytes follow
            offsets[offsetsEnd++] = static_cast<int32_t>(charsEnd / unit);
            continue;
        }
        const uint32_t length = loadUnaligned<uint32_t>(in);
        if (length % unit != 0) {
            break;  // refused by the caller's row by row decoding
        }
        if (static_cast<uint64_t>(inEnd - in) - sizeof(uint32_t) < length) {
            break;  // cut by the payload's end: the caller's row by row decoding takes it
        }
        in += sizeof(uint32_t);
        if (length <= SHORT_STRING_BYTES && inEnd - in >= SHORT_STRING_BYTES) {
            // A short string is copied as a block of fixed size, without a call: the bytes
            // after it, read from the payload and written past the characters, are overwritten
            // by the next string or cut off (the characters were sized for the whole payload).
            std::memcpy(chars + charsEnd, in, SHORT_STRING_BYTES);
        } else {
            std::memcpy(chars + charsEnd, in, length);
        }
        in += length;
        charsEnd += length;
        charged += length;
        offsets[offsetsEnd++] = static_cast<int32_t>(charsEnd / unit);
        if constexpr (text) {
            if (charsEnd - sliceChars >= TEXT_SLICE_BYTES) {
                checkSlice(r + 1);
            }
        }
    }
    if constexpr (text) {
        if (r > sliceRow) {
            checkSlice(r);
        }
    }
    out.bytes.resize(charsEnd);
    out.offsets32.resize(offsetsEnd);
    _ctx.inBuf->skip(static_cast<size_t>(in - _ctx.current()));
    _ctx.budget->charge(charged);
    return r;
}

bool QuorixProtoDecoder::decodeColumnarContent(DfColumnState* st, bool optional, size_t unit) {
    // A row costs its offset (64-bit at worst) besides its content, which is charged as it
    // arrives. Offsets count units: characters of strings, floats of embeddings.
    if (!readRowCount(st, sizeof(int64_t))) {
        return false;
    }
    if (optional && !readValidity(st)) {
        return false;
    }
    // Room for the rows and the characters this payload can hold, at most: storage follows the
    // bytes that arrived, whatever the row count announces. A pending copy into the characters
    // is always finished before this runs again, so they may move here.
    ColumnarRows& out = st->columnar;
    const uint64_t rowsHere = startColumnarRows(_ctx, st);
    if (out.bytes.capacity() - out.bytes.size() < _ctx.remaining()) {
        db::reserveStorage(out.bytes, contentBytesToReserve(out.bytes, _ctx.colProgress,
                                                            st->rowCount, _ctx.remaining()));
    }
    uint64_t r = _ctx.colProgress;
    if (!out.wideOffsets &&
        out.bytes.size() + _ctx.remaining() <= static_cast<uint64_t>(INT32_MAX)) {
        r = unit == 1 ? appendWholeValues<1>(st, optional, rowsHere)
                      : appendWholeValues<sizeof(float)>(st, optional, rowsHere);
    }
    for (; r < st->rowCount; ++r) {
        if (_ctx.remaining() < sizeof(uint32_t)) {
            _ctx.colProgress = r;
            return false;
        }
        if (optional && !isBitSet(st->validity, r)) {
            _ctx.inBuf->skip(sizeof(uint32_t));  // a null row's length; no bytes follow
            out.endRow(out.bytes.size() / unit);
            continue;
        }
        const uint32_t length = _ctx.readU32();
        if (length % unit != 0) {
            throwBadEmbeddingLength(length);
        }
        const size_t at = out.bytes.size();
        if (_ctx.remaining() >= length) {
            _ctx.budget->charge(length);
            out.bytes.resize(at + length);
            std::memcpy(out.bytes.data() + at, _ctx.current(), length);
            _ctx.inBuf->skip(length);
            out.endRow((at + length) / unit);
            if (unit == 1 && !common::utf8::isValid({out.bytes.data() + at, length})) {
                out.noteInvalidText(r);
            }
            continue;
        }
        if (deferLargeContent<std::string>(&_ctx, length)) {
            _ctx.colProgress = r;  // decoded again, whole, once its bytes are here
            return false;
        }
        _ctx.budget->charge(length);
        out.bytes.resize(at + length);
        out.endRow((at + length) / unit);
        if (unit == 1) {
            out.uncheckedTextRows.push_back(r);
        }
        _ctx.copyOrPend(out.bytes.data() + at, length);  // the rest arrives as the pending copy
        _ctx.colProgress = r + 1;
        return false;
    }
    return true;
}

bool QuorixProtoDecoder::decodeColumnarOptionalValues(DfColumnState* st) {
    constexpr size_t width = sizeof(uint64_t);
    if (!readRowCount(st, width) || !readValidity(st)) {
        return false;
    }
    ColumnarRows& out = st->columnar;
    out.used = true;
    const uint64_t arrived =
        std::min<uint64_t>(st->rowCount - _ctx.colProgress, _ctx.remaining() / width);
    const uint64_t end = _ctx.colProgress + arrived;
    reserveFixedWidthRows(out.values, end, st->rowCount);
    out.values.resize(end);
    _ctx.inBuf->readData(out.values.data() + _ctx.colProgress, arrived * width);
    _ctx.colProgress = end;
    return end == st->rowCount;
}

bool QuorixProtoDecoder::decodeColumnarEntities(DfColumnState* st) {
    constexpr size_t entryBytes = 9;  // kind byte, then the 8-byte id
    if (!readRowCount(st, sizeof(int64_t))) {
        return false;
    }
    // Room for the lists (each starts with its 4-byte count) and the entries this payload can
    // hold, at most.
    ColumnarRows& out = st->columnar;
    startColumnarRows(_ctx, st);
    const size_t entriesHere = _ctx.remaining() / entryBytes;
    if (out.values.capacity() - out.values.size() < entriesHere) {
        const size_t room = std::max(out.values.size() + entriesHere, 2 * out.values.capacity());
        db::reserveStorage(out.values, room);
        db::reserveStorage(out.bytes, room);
    }
    for (uint64_t i = _ctx.colProgress; i < st->rowCount; ++i) {
        if (!_ctx.entityCount) {
            if (_ctx.remaining() < sizeof(uint32_t)) {
                _ctx.colProgress = i;
                return false;
            }
            // Remembered in the context, so that a message ending right after the count
            // resumes with the list's first entry.
            const uint32_t count = loadUnaligned<uint32_t>(_ctx.current());
            _ctx.budget->charge(uint64_t {count} * entryBytes);
            _ctx.inBuf->skip(sizeof(uint32_t));
            _ctx.entityCount = count;
        }
        const uint64_t done = out.values.size() - out.rowStart();
        if (done < *_ctx.entityCount) {
            const size_t avail = _ctx.remaining();
            if (avail == 0) {
                _ctx.colProgress = i;
                return false;
            }
            if (avail < entryBytes) {
                throwEntityEntrySplit();
            }
            const uint64_t take = std::min<uint64_t>(*_ctx.entityCount - done, avail / entryBytes);
            const size_t at = out.values.size();
            out.values.resize(at + take);
            out.bytes.resize(at + take);
            const char* entry = _ctx.current();
            for (uint64_t e = 0; e < take; ++e, entry += entryBytes) {
                out.bytes[at + e] = entry[0] != 0 ? 1 : 0;  // the types' dictionary: node, edge
                out.values[at + e] = loadUnaligned<uint64_t>(entry + 1);
            }
            _ctx.inBuf->skip(take * entryBytes);
            if (done + take < *_ctx.entityCount) {
                // The list goes on in the next message, which must start at an entry.
                if (_ctx.remaining() != 0) {
                    throwEntityEntrySplit();
                }
                _ctx.colProgress = i;
                return false;
            }
        }
        out.endRow(out.values.size());
        _ctx.entityCount.reset();
    }
    return true;
}

std::optional<ColumnarColumn> takeColumnarRows(DecodedColumnSchema& schema) {
    DfColumnState& state = schema.state;
    if (!state.columnar.used) {
        return std::nullopt;
    }
    ColumnarColumn taken;
    taken.rows = state.rowCount;
    taken.optional = schema.header.colKind == static_cast<uint8_t>(WireColumnKind::OptionalVector);
    taken.validity = std::exchange(state.validity, {});
    taken.data = std::exchange(state.columnar, ColumnarRows {});
    return taken;
}

// -- length-prefixed vectors (strings, embeddings, node-ID lists) ---------------------------------

template <typename Element, typename AppendRow>
bool QuorixProtoDecoder::decodeLengthPrefixedRows(db::ColumnVector<Element>* col,
                                                  DfColumnState* st, AppendRow appendRow) {
    if (!readRowCount(st, sizeof(Element))) {
        return false;
    }
    // Room for the rows this payload can hold, at most. The container may move when a later
    // payload needs more room, but never while a pending copy targets one of its rows: that
    // copy is always finished before the next row is appended.
    auto& rows = col->getRaw();
    reserveRows(rows, _ctx.colProgress + rowsAtMost(_ctx, st->rowCount - _ctx.colProgress),
                st->rowCount);
    for (uint64_t r = _ctx.colProgress; r < st->rowCount; ++r) {
        if (_ctx.remaining() < sizeof(uint32_t)) {
            _ctx.colProgress = r;
            return false;
        }
        const uint32_t length = _ctx.readU32();
        if (!appendRow(rows, length)) {
            // Finished by the pending copy, or decoded again once its deferred bytes are here.
            _ctx.colProgress = _ctx.deferred.active() ? r : r + 1;
            return false;
        }
    }
    return true;
}

template <typename Element, typename SetRow>
bool QuorixProtoDecoder::decodeOptionalLengthPrefixedRows(
    db::ColumnVector<std::optional<Element>>* col, DfColumnState* st, SetRow setRow) {
    if (!readRowCount(st, sizeof(std::optional<Element>))) {
        return false;
    }
    auto& rows = col->getRaw();
    if (!readValidity(st)) {
        return false;
    }
    // Every row this payload can hold exists (as null until decoded); the same rule as above
    // keeps a pending copy's target in place.
    const uint64_t end =
        _ctx.colProgress + rowsAtMost(_ctx, st->rowCount - _ctx.colProgress);
    if (rows.size() < end) {
        reserveRows(rows, end, st->rowCount);
        col->resize(end);
    }
    for (uint64_t r = _ctx.colProgress; r < st->rowCount; ++r) {
        if (_ctx.remaining() < sizeof(uint32_t)) {
            _ctx.colProgress = r;
            return false;
        }
        if (!isBitSet(st->validity, r)) {
            _ctx.inBuf->skip(sizeof(uint32_t));
            continue;
        }
        const uint32_t length = _ctx.readU32();
        if (!setRow(rows[r], length)) {
            _ctx.colProgress = _ctx.deferred.active() ? r : r + 1;
            return false;
        }
    }
    return true;
}

// Appends one row of `length` content bytes: built straight from the payload when it holds
// them all, otherwise made at full size and completed by the pending copy. False when pending.
template <typename Element>
static bool appendLengthPrefixed(QuorixProtoDecoder::DecodeContext* ctx,
                                 std::vector<Element>& rows, uint32_t length) {
    if constexpr (std::is_same_v<Element, std::string>) {
        if (ctx->remaining() >= length) {
            ctx->budget->charge(length);
            rows.emplace_back(ctx->current(), length);
            ctx->inBuf->skip(length);
            return true;
        }
    }
    if (deferLargeContent<Element>(ctx, length)) {
        return false;
    }
    ctx->budget->charge(length);
    Element& row = rows.emplace_back(makeLengthPrefixed<Element>(ctx, length));
    return ctx->copyOrPend(contentOf(row), length);
}

template <typename Element>
static bool setLengthPrefixed(QuorixProtoDecoder::DecodeContext* ctx,
                              std::optional<Element>& row, uint32_t length) {
    if constexpr (std::is_same_v<Element, std::string>) {
        if (ctx->remaining() >= length) {
            ctx->budget->charge(length);
            row.emplace(ctx->current(), length);
            ctx->inBuf->skip(length);
            return true;
        }
    }
    if (deferLargeContent<Element>(ctx, length)) {
        return false;
    }
    ctx->budget->charge(length);
    row.emplace(makeLengthPrefixed<Element>(ctx, length));
    return ctx->copyOrPend(contentOf(*row), length);
}

// -- column member templates ---------------------------------------------------------------------

template <typename T>
bool QuorixProtoDecoder::decodeColumn(db::ColumnVector<T>* col, DfColumnState* st) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Embedding> ||
                  std::is_same_v<T, NodeIdList>) {
        return decodeLengthPrefixedRows(col, st, [this](auto& rows, uint32_t length) {
            return appendLengthPrefixed(&_ctx, rows, length);
        });
    } else {
        return decodeFixedWidth(col, st);
    }
}

template <typename T>
bool QuorixProtoDecoder::decodeColumn(db::ColumnVector<std::optional<T>>* col, DfColumnState* st) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Embedding>) {
        return decodeOptionalLengthPrefixedRows(col, st, [this](auto& row, uint32_t length) {
            return setLengthPrefixed(&_ctx, row, length);
        });
    } else {
        return decodeOptionalFixedWidth(col, st);
    }
}

// -- entity lists --------------------------------------------------------------------------------

template <>
bool decodeVector<db::EntityList>(QuorixProtoDecoder::DecodeContext* ctx,
                                  db::ColumnVector<db::EntityList>* col, DfColumnState* st) {
    constexpr size_t entryBytes = 9;  // kind byte, then the 8-byte id
    // The list in progress and every list this payload can hold (each starts with its 4-byte
    // entry count) exist; the rest are added as their bytes arrive.
    auto& lists = col->getRaw();
    const uint64_t end =
        std::min<uint64_t>(st->rowCount, ctx->colProgress + 1 + ctx->remaining() / sizeof(uint32_t));
    if (lists.size() < end) {
        reserveRows(lists, end, st->rowCount);
        col->resize(end);
    }
    for (uint64_t i = ctx->colProgress; i < st->rowCount; ++i) {
        db::EntityList& list = lists[i];
        if (!ctx->entityCount) {
            if (ctx->remaining() < sizeof(uint32_t)) {
                ctx->colProgress = i;
                return false;
            }
            // The count is remembered in the context, so a message that ends right after it
            // resumes with the list's first entry.
            const uint32_t count = loadUnaligned<uint32_t>(ctx->current());
            ctx->budget->charge(uint64_t {count} * sizeof(db::EntityListEntry));
            ctx->inBuf->skip(sizeof(uint32_t));
            ctx->entityCount = count;
            // Room for the entries this payload holds; more is added as they arrive.
            list.reserve(std::min<uint64_t>(*ctx->entityCount, ctx->remaining() / entryBytes));
        }
        while (list.size() < *ctx->entityCount) {
            const size_t avail = ctx->remaining();
            if (avail == 0) {
                ctx->colProgress = i;
                return false;
            }
            if (avail < entryBytes) {
                throwEntityEntrySplit();
            }
            const char* entry = ctx->current();
            db::EntityListEntry& appended = list.append();
            appended.kind = static_cast<uint8_t>(entry[0]);
            appended.id = loadUnaligned<uint64_t>(entry + 1);
            ctx->inBuf->skip(entryBytes);
        }
        ctx->entityCount.reset();
    }
    return true;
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

}  // namespace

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

template <>
bool decodeOptConst<std::string>(QuorixProtoDecoder::DecodeContext* ctx,
                                 db::ColumnConst<std::optional<std::string>>* col) {
    if (ctx->remaining() == 0) {
        return false;
    }
    if (ctx->readU8() == 0) {
        col->set(std::nullopt);
        return true;
    }
    return decodeConstValue<std::string>(ctx, 1, [col](std::string value) -> std::string& {
        col->set(std::optional<std::string>(std::move(value)));
        return *col->getRaw();
    });
}

// -- lists ---------------------------------------------------------------------------------------

namespace {

struct ElementStep {
    std::optional<db::ListElementView> written;  // the element written, if any
    bool wait;                                   // stop and wait for the next message
};

// Writes one list element from the payload into the top cursor, or waits when its fixed part is
// not wholly in the payload.
ElementStep writeListElement(QuorixProtoDecoder::DecodeContext* ctx, db::ListWriteCursor& cursor) {
    const size_t avail = ctx->remaining();
    const char* at = ctx->current();
    const uint8_t tag = static_cast<uint8_t>(at[0]);
    switch (tag) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const size_t bytes = tag == 3 ? 2 : 9;
            if (avail < bytes) {
                return {std::nullopt, true};
            }
            const db::ListElementView view = cursor.writeRaw(at, bytes);
            ctx->inBuf->skip(bytes);
            return {view, false};
        }
        case 4: {
            if (avail < 5) {
                return {std::nullopt, true};
            }
            const uint32_t length = loadUnaligned<uint32_t>(at + 1);
            ctx->inBuf->skip(5);
            if (ctx->deferIfLarge(length, 5, 5 + uint64_t {length})) {
                return {std::nullopt, true};
            }
            ctx->budget->charge(length);
            char* chars = ctx->charBuf->alloc(length);
            const db::ListElementView view =
                cursor.writeValue(db::ListBufferTypeTag::String, ctx->charBuf->getView(chars, length));
            return {view, !ctx->copyOrPend(chars, length)};
        }
        case 5: {
            if (avail < 5) {
                return {std::nullopt, true};
            }
            const uint32_t length = loadUnaligned<uint32_t>(at + 1);
            ctx->inBuf->skip(5);
            checkContentLength<Embedding>(length);
            if (ctx->deferIfLarge(length, 5, 5 + uint64_t {length})) {
                return {std::nullopt, true};
            }
            ctx->budget->charge(length);
            const Embedding floats = allocEmbedding(ctx, length);
            const db::ListElementView view =
                cursor.writeValue(db::ListBufferTypeTag::Embedding, floats);
            return {view, !ctx->copyOrPend(contentOf(floats), length)};
        }
        case 6: {
            if (avail < 9) {
                return {std::nullopt, true};
            }
            if (ctx->listCursors.size() >= QuorixProtoDecoder::MAX_LIST_NESTING) {
                throwListTooDeep();
            }
            const uint32_t count = loadUnaligned<uint32_t>(at + 1);
            const uint32_t valueBytes = loadUnaligned<uint32_t>(at + 5);
            db::checkListReservation(count, valueBytes);
            if (ctx->deferListIfLarge(listStorageBytes(count, valueBytes), 0, 1,
                                      ctx->listCursors.size())) {
                return {std::nullopt, true};  // decoded again from its tag
            }
            ctx->budget->charge(listStorageBytes(count, valueBytes));
            ctx->inBuf->skip(9);
            const db::ListWriteCursor nested = ctx->listBuf->reserveList(count, valueBytes);
            const db::ListElementView view =
                cursor.writeValue(db::ListBufferTypeTag::List, nested.list);
            ctx->listCursors.push_back(nested);  // a deque: `cursor` stays valid
            return {view, false};
        }
        default:
            db::throwUnknownListBufferTypeTag();
    }
}

// Fills the open lists, innermost first. Elements written while only the outer list is open are
// stored in `rows` (when given) at their index. True once every open list is full.
bool fillLists(QuorixProtoDecoder::DecodeContext* ctx, db::ColumnVector<db::ListElementView>* rows) {
    auto& cursors = ctx->listCursors;
    while (!cursors.empty()) {
        db::ListWriteCursor& top = cursors.back();
        if (top.isFull()) {
            cursors.pop_back();
            continue;
        }
        if (ctx->remaining() == 0) {
            return false;
        }
        const bool outer = cursors.size() == 1;
        const uint64_t index = top.written;
        const ElementStep step = writeListElement(ctx, top);
        if (rows != nullptr && outer && step.written) {
            rows->getRaw()[index] = *step.written;
        }
        if (step.wait) {
            return false;
        }
    }
    return true;
}

bool decodeListElements(QuorixProtoDecoder::DecodeContext* ctx,
                        db::ColumnVector<db::ListElementView>* col, DfColumnState* st) {
    if (ctx->colProgress == 0) {
        if (ctx->remaining() < sizeof(uint32_t)) {
            return false;
        }
        const uint32_t valueBytes = ctx->readU32();
        db::checkListReservation(st->rowCount, valueBytes);
        const uint64_t rowViews = uint64_t {st->rowCount} * sizeof(db::ListElementView);
        if (ctx->deferListIfLarge(listStorageBytes(st->rowCount, valueBytes) + rowViews,
                                  sizeof(uint32_t), st->rowCount, 1)) {
            return false;
        }
        ctx->budget->charge(listStorageBytes(st->rowCount, valueBytes));
        ctx->listCursors.push_back(ctx->listBuf->reserveList(st->rowCount, valueBytes));
        col->resize(st->rowCount);
        ctx->colProgress = 1;
    }
    return fillLists(ctx, col);
}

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
        col->set(cursor.list);
        ctx->colProgress = 1;
    }
    return fillLists(ctx, nullptr);
}

}  // namespace

// -- dispatch by class ---------------------------------------------------------------------------

template <typename ColumnT>
bool QuorixProtoDecoder::decodeTyped(ColumnT* col, DfColumnState* st) {
    using Element = typename ColumnT::Element;
    if constexpr (ColumnT::KIND >> 8 == 1) {  // vectors
        if constexpr (std::is_same_v<Element, db::EntityList>) {
            return readRowCount(st, sizeof(Element)) && decodeVector<db::EntityList>(&_ctx, col, st);
        } else if constexpr (std::is_same_v<Element, db::ListElementView>) {
            return readRowCount(st, sizeof(Element)) && decodeListElements(&_ctx, col, st);
        } else {
            return decodeColumn(col, st);
        }
    } else if constexpr (std::is_same_v<Element, db::PropertyNull>) {
        // Holds its one null row in every dataframe, also after the column was cleared.
        col->set(db::PropertyNull {});
        return true;
    } else if constexpr (std::is_same_v<Element, db::ListView>) {
        return decodeListConst(&_ctx, col);
    } else if constexpr (IsOptional<Element>::value) {
        return decodeOptConst<typename Element::value_type>(&_ctx, col);
    } else {
        return decodeConst<Element>(&_ctx, col);
    }
}

}  // namespace net::proto
