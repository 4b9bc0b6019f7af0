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
#include "net/quorix_proto_decoder/ClassicOutputs.h"
#include "net/quorix_proto_decoder/ColumnarOutputs.h"
#include "net/quorix_proto_decoder/DecoderSteps.h"
#include "net/quorix_proto_results/ColumnClassDispatch.h"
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

}  // namespace

using namespace decoding;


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
bool deferLargeConstant(DecodeContext* ctx, size_t presenceBytes,
                        uint32_t length) {
    checkContentLength<T>(length);
    const size_t consumed = presenceBytes + sizeof(uint32_t);
    return ctx->deferIfLarge(length, consumed, consumed + uint64_t {length});
}

// Marks a constant whose value is being completed by the pending copy as done: the copy alone
// finishes it, so decoding moves on to the next column.
bool finishByPendingCopy(DecodeContext* ctx) {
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
bool decodeConstValue(DecodeContext* ctx, size_t presenceBytes, Store store) {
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
bool decodeConst(DecodeContext* ctx, db::ColumnConst<T>* col) {
    return decodeConstValue<T>(ctx, 0, [col](T value) -> T& {
        col->set(std::move(value));
        return col->getRaw();
    });
}

template <typename T>
bool decodeOptConst(DecodeContext* ctx, db::ColumnConst<std::optional<T>>* col) {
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

bool decodeListConst(DecodeContext* ctx, db::ColumnConst<db::ListView>* col) {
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
        ctx->openLists.push_back(openList(count, valueBytes));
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
    // Columnar output (setColumnarOutput) for the classes the column-class table marks, or
    // for their strings alone.
    constexpr bool STRINGS = IS_LENGTH_PREFIXED<Value> && !std::is_same_v<Value, Embedding>;
    const bool columnar =
        IS_COLUMNAR_CLASS<ColumnT> &&
        (_columnar == ColumnarOutput::All || (STRINGS && _columnar == ColumnarOutput::Strings));
    if constexpr (ColumnT::KIND >> 8 == static_cast<uint8_t>(db::ContainerKind::Vector)) {
        if constexpr (std::is_same_v<Element, db::EntityList>) {
            return columnar ? readEntityLists(
                                  _ctx, *st, ColumnarEntityListRows {columnarRowsOf<ColumnarEntityLists>(*st)})
                            : readEntityLists(_ctx, *st, ClassicEntityLists {col});
        } else if constexpr (std::is_same_v<Element, db::ListElementView>) {
            return columnar ? readListElementRows(_ctx, *st,
                                                  ColumnarListRows(columnarRowsOf<ColumnarListValues>(*st),
                                                                   _ctx.openLists.size(),
                                                                   *_ctx.budget))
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
