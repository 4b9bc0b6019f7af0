#pragma once

// The decoder's steps, private to it: the helpers its readers share, and the readers themselves,
// one per wire shape (fixed-width rows, length-prefixed rows, entity lists, list values), each
// written once with where a message may cut it and how it resumes, writing through an output:
// the dataframe's columns (ClassicOutputs.h) or the buffers Arrow arrays take over
// (ColumnarOutputs.h).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_common/ListElementGrammar.h"
#include "net/quorix_proto_decoder/DeferredUnit.h"
#include "net/quorix_proto_decoder/DecodeContext.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ValueTypes.h"

namespace net::proto::decoding {

using NodeIdList = std::vector<db::ID<unsigned long, 0>>;
using Embedding = std::span<const float>;

// The value types whose rows are length-prefixed on the wire.
template <typename T>
inline constexpr bool IS_LENGTH_PREFIXED =
    std::is_same_v<T, std::string> || std::is_same_v<T, Embedding> || std::is_same_v<T, NodeIdList>;

inline bool isBitSet(const std::vector<uint64_t>& bitmap, uint64_t row) {
    return (bitmap[row / 64] >> (row % 64)) & 1u;
}

[[noreturn]] inline void throwBadEmbeddingLength(uint32_t byteLength) {
    throw QuorixException(fmt::format(
        "Invalid embedding byte length {}: not a multiple of 4 (the size of a float)", byteLength));
}

[[noreturn]] inline void throwBadNodeIdListLength(uint32_t byteLength) {
    throw QuorixException(fmt::format(
        "Invalid node-ID list byte length {}: not a multiple of 8 (the size of an id)",
        byteLength));
}

[[noreturn]] inline void throwEntityEntrySplit() {
    throw QuorixException("Entity List Entry can't be broken up across packet/buffer boundaries");
}

// An embedding of `byteLength` bytes: its floats taken from the arena (zero-filled), its view.
inline Embedding allocEmbedding(DecodeContext* ctx, uint32_t byteLength) {
    if (byteLength % sizeof(float) != 0) {
        throwBadEmbeddingLength(byteLength);
    }
    const size_t count = byteLength / sizeof(float);
    float* floats = ctx->floatBuf->alloc(count);
    return ctx->floatBuf->getView(floats, count);
}

inline NodeIdList makeNodeIdList(uint32_t byteLength) {
    if (byteLength % sizeof(uint64_t) != 0) {
        throwBadNodeIdListLength(byteLength);
    }
    return NodeIdList(byteLength / sizeof(uint64_t));
}

// Where the content bytes of a length-prefixed element go.
inline void* contentOf(std::string& s) { return s.data(); }
inline void* contentOf(const Embedding& e) { return const_cast<float*>(e.data()); }
inline void* contentOf(NodeIdList& ids) { return ids.data(); }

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
inline constexpr uint64_t FIXED_WIDTH_ROWS_AHEAD = 128;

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
inline uint64_t rowsAtMost(const DecodeContext& ctx, uint64_t missing) {
    return std::min<uint64_t>(missing, ctx.remaining() / sizeof(uint32_t));
}

// Storage that a list of `count` elements with `valueBytes` value bytes reserves: its element
// slots, one tag byte per element and the values (no more than the elements can use).
inline uint64_t listStorageBytes(uint64_t count, uint64_t valueBytes) {
    return count * (sizeof(db::ListElementView) + 1) +
           std::min(valueBytes, count * db::LARGEST_LIST_VALUE_BYTES);
}


// -- shared steps --------------------------------------------------------------------------------


using Ctx = DecodeContext;

// Reads a vector column's row count once per dataframe and charges its rows, `rowBytes` each, to
// the budget.
inline bool readRowCount(Ctx& ctx, DfColumnState& st, size_t rowBytes) {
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

inline bool readValidity(Ctx& ctx, DfColumnState& st) {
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
//   WHOLE_LISTS                     whether it also takes the lists whose entries are all in the
//                                   payload in one go: wholeLists(ctx, st, r), from row r (no
//                                   list in progress), each list charged as below; it returns
//                                   the row to go on from
inline constexpr size_t ENTITY_ENTRY_BYTES = 9;

template <typename Out>
bool readEntityLists(Ctx& ctx, DfColumnState& st, Out out) {
    if (!readRowCount(ctx, st, Out::ROW_BYTES)) {
        return false;
    }
    out.begin(ctx, st);
    for (uint64_t r = ctx.colProgress; r < st.rowCount; ++r) {
        if (!ctx.entityCount) {
            if constexpr (Out::WHOLE_LISTS) {
                r = out.wholeLists(ctx, st, r);
                if (r == st.rowCount) {
                    break;
                }
            }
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
            const uint64_t missing = *ctx.entityCount - done;
            const uint64_t take = avail >= missing * ENTITY_ENTRY_BYTES
                                      ? missing
                                      : avail / ENTITY_ENTRY_BYTES;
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
//   LIST_RUNS                        whether it also takes runs of lists of one shape whole
//                                    (readListRuns): then runShape(), the shape below the
//                                    innermost open list that a run may take, and listRun<TAG>()
// A message may end between two elements and inside a string's or embedding's bytes (the rest
// is the pending copy); an element's tag and fixed part arrive whole.
// A list declared with `count` elements and `valueBytes` value bytes, as the reader keeps it
// open: the value bytes are those list storage reserves (no element takes more than 16).
inline Ctx::OpenList openList(uint64_t count, uint64_t valueBytes) {
    return {count, count, std::min(valueBytes, count * db::LARGEST_LIST_VALUE_BYTES)};
}

// Throws "List value overrun": the next element of `list`, of `valueBytes` value bytes, does
// not fit the value bytes its declaration left (`left` elements and `bytesLeft` bytes to come).
[[noreturn]] [[gnu::noinline]] inline void throwListOverrun(const Ctx::OpenList& list,
                                                            uint64_t left, uint64_t bytesLeft,
                                                            uint64_t valueBytes) {
    db::throwListValueOverrun(list.count - left + 1, list.count, 1 + valueBytes,
                              left + bytesLeft);
}

// Runs of lists of one shape: nested list elements of the innermost open list whose lists go
// `lists` levels down (counting themselves) and then hold elements of one number or bool type,
// each depth of one type as the output already has it (Out::runShape), all in the payload. They
// are taken one after another, none of them kept open, in one pass that makes every check the
// element by element reading makes (the value bytes each list's declaration leaves, the nesting,
// each list's declared counts as checkListReservation checks them, every element's tag). An
// outermost list is written as it is checked and taken back when a check fails (the run's
// mark() and rewind()); the charges of its lists are added up and charged once it is taken,
// unless they do not fit: then they are charged list by list in the reading's order, which
// refuses the result at the very list, with the very figures, that the reading would. The first
// element that is not of the shape, not all in the payload, or that any check would refuse, is
// left to that reading (which refuses it with its own message).

inline constexpr size_t NESTED_HEAD = listElement(list_tag::LIST).head;
// Lists of at most this many elements are checked and copied without a branch per element.
inline constexpr uint32_t SHORT_RUN_LIST = 4;
inline constexpr uint64_t NESTED_VALUE_BYTES = listElement(list_tag::LIST).valueBytes;

// The head of the list at `p` (`avail` bytes of the payload from there): its element count and
// the value bytes its elements may take, when every check of it accepts it (its nesting is
// checked for the whole run, by readListRun); its charge is added to `charge`.
[[gnu::always_inline]] inline bool takeRunHead(const char* p, size_t avail, uint32_t& count,
                                               uint64_t& usable, uint64_t& charge) {
    if (avail < NESTED_HEAD || static_cast<uint8_t>(p[0]) != list_tag::LIST) {
        return false;
    }
    count = loadUnaligned<uint32_t>(p + 1);
    const uint32_t declared = loadUnaligned<uint32_t>(p + 5);
    if (declared < uint64_t {count} * db::SMALLEST_LIST_VALUE_BYTES) {
        return false;
    }
    usable = openList(count, declared).valueBytesLeft;
    charge += listStorageBytes(count, declared);
    return true;
}

// Takes the list at `p` whose elements are of type TAG, at `level` of the run: its bytes, or 0
// (see takeRunList).
template <uint8_t TAG, typename Run>
[[gnu::always_inline]] inline uint64_t takeRunLeaf(const char* p, size_t avail, size_t level,
                                                   Run& run, uint64_t& charge) {
    constexpr ListElementLayout ELEMENT = listElement(TAG);
    uint32_t count;
    uint64_t usable;
    if (!takeRunHead(p, avail, count, usable, charge) ||
        uint64_t {count} * ELEMENT.valueBytes > usable ||
        uint64_t {count} * ELEMENT.head > avail - NESTED_HEAD) {
        return 0;  // refused, an overrun, or elements beyond the payload
    }
    const char* const values = p + NESTED_HEAD;
    if (count - 1 < SHORT_RUN_LIST) {
        // A short list's tags are all read, without a branch per element: those past its last
        // element read the last one again.
        const uint32_t last = count - 1;
        bool other = false;
        for (uint32_t i = 0; i < SHORT_RUN_LIST; ++i) {
            other |= static_cast<uint8_t>(values[std::min(i, last) * ELEMENT.head]) != TAG;
        }
        if (other) {
            return 0;
        }
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            if (static_cast<uint8_t>(values[i * ELEMENT.head]) != TAG) {
                return 0;
            }
        }
    }
    run.list(level, count);
    run.values(count, values);
    return NESTED_HEAD + uint64_t {count} * ELEMENT.head;
}

// Takes the list at `p` (`avail` bytes of the payload from there), at `level` of `lists` levels
// of lists (the last holding the elements of type TAG):
// written through `run` (the output's run: list(level, count), values(count, at)) and its
// lists' charges added to `charge`, when every check accepts it and it is all here; its bytes,
// or 0 (what it wrote is then taken back by the caller).
template <uint8_t TAG, typename Run>
uint64_t takeRunList(const char* p, size_t avail, size_t level, size_t lists, Run& run,
                     uint64_t& charge) {
    if (level + 1 == lists) {
        return takeRunLeaf<TAG>(p, avail, level, run, charge);
    }
    uint32_t count;
    uint64_t usable;
    if (!takeRunHead(p, avail, count, usable, charge) ||
        uint64_t {count} * NESTED_VALUE_BYTES > usable) {
        return 0;
    }
    run.list(level, count);
    uint64_t at = NESTED_HEAD;
    const bool leaves = level + 2 == lists;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t bytes =
            leaves ? takeRunLeaf<TAG>(p + at, avail - at, level + 1, run, charge)
                   : takeRunList<TAG>(p + at, avail - at, level + 1, lists, run, charge);
        if (bytes == 0) {
            return 0;
        }
        at += bytes;
    }
    return at;
}

// Charges the lists of the list at `p`, which takeRunList took, one by one in the order the
// element by element reading charges them (each list before its elements); its bytes.
template <uint8_t TAG>
[[gnu::noinline]] uint64_t chargeRunList(const char* p, size_t level, size_t lists,
                                          ResultBudget& budget) {
    const uint32_t count = loadUnaligned<uint32_t>(p + 1);
    budget.charge(listStorageBytes(count, loadUnaligned<uint32_t>(p + 5)));
    if (level + 1 == lists) {
        return NESTED_HEAD + uint64_t {count} * listElement(TAG).head;
    }
    uint64_t at = NESTED_HEAD;
    for (uint64_t i = 0; i < count; ++i) {
        at += chargeRunList<TAG>(p + at, level + 1, lists, budget);
    }
    return at;
}

// The lists of one shape from `p`, of the elements of type TAG, through the output's run of
// them (Out::listRun<TAG>); where they end.
template <uint8_t TAG, typename Out>
const char* readListRun(const char* p, const char* const end, uint64_t& left, uint64_t& bytesLeft,
                        size_t depth, size_t lists, ResultBudget& budget, Out& out) {
    // The lists at the run's deepest level are opened with depth + lists - 1 lists open: a run
    // that would nest deeper than lists may be is left to the reading (which refuses it).
    if (depth + lists > db::MAX_LIST_NESTING) {
        return p;
    }
    auto run = out.template listRun<TAG>(lists, static_cast<size_t>(end - p));
    if (!run) {
        return p;
    }
    while (left > 0 && bytesLeft >= NESTED_VALUE_BYTES) {
        run->mark();
        uint64_t charge = 0;
        const uint64_t bytes =
            takeRunList<TAG>(p, static_cast<size_t>(end - p), 0, lists, *run, charge);
        if (bytes == 0) {
            run->rewind();
            break;
        }
        if (!budget.hasRoom(charge)) {
            chargeRunList<TAG>(p, 0, lists, budget);  // throws at the list that does not fit
        } else {
            budget.charge(charge);
        }
        p += bytes;
        --left;
        bytesLeft -= NESTED_VALUE_BYTES;
    }
    run->finish();
    return p;
}

// Runs of lists of one shape at `p`, the elements of the innermost open list (`left` elements
// and `bytesLeft` value bytes to come, `depth` lists open); where the lists taken end.
template <typename Out>
const char* readListRuns(const char* p, const char* const end, uint64_t& left, uint64_t& bytesLeft,
                         size_t depth, ResultBudget& budget, Out& out) {
    const auto shape = out.runShape();
    if (!shape) {
        return p;
    }
    switch (shape->tag) {
        case list_tag::INT64:
            return readListRun<list_tag::INT64>(p, end, left, bytesLeft, depth, shape->lists,
                                                budget, out);
        case list_tag::UINT64:
            return readListRun<list_tag::UINT64>(p, end, left, bytesLeft, depth, shape->lists,
                                                 budget, out);
        case list_tag::DOUBLE:
            return readListRun<list_tag::DOUBLE>(p, end, left, bytesLeft, depth, shape->lists,
                                                 budget, out);
        default:
            return readListRun<list_tag::BOOL>(p, end, left, bytesLeft, depth, shape->lists,
                                               budget, out);
    }
}

template <typename Out>
bool readListValues(Ctx& ctx, Out& out) {
    std::vector<Ctx::OpenList>& open = ctx.openLists;
    if (open.empty()) {
        return true;
    }
    // Elements are read through a local cursor, handed back to the input buffer before each
    // step that reads from it itself (strings, embeddings, deferral) and on the way out; the
    // innermost list's counts are kept in `left` and `bytesLeft` meanwhile. Every element is
    // checked against the value bytes its list declared, whichever output writes it.
    const char* p = ctx.current();
    const char* const end = p + ctx.remaining();
    uint64_t left = open.back().left;
    uint64_t bytesLeft = open.back().valueBytesLeft;
    const auto keep = [&] {
        open.back().left = left;
        open.back().valueBytesLeft = bytesLeft;
    };
    const auto handBack = [&] {
        ctx.inBuf->skip(static_cast<size_t>(p - ctx.current()));
        keep();
    };
    for (;;) {
        if (left == 0) {
            open.pop_back();
            out.closeList();
            if (open.empty()) {
                ctx.inBuf->skip(static_cast<size_t>(p - ctx.current()));
                return true;
            }
            left = open.back().left;
            bytesLeft = open.back().valueBytesLeft;
            continue;
        }
        const auto avail = static_cast<size_t>(end - p);
        if (avail == 0) {
            handBack();
            return false;
        }
        const uint8_t tag = static_cast<uint8_t>(p[0]);
        if (tag > db::MAX_LIST_BUFFER_TAG) {
            handBack();
            db::throwUnknownListBufferTypeTag();
        }
        const ListElementLayout& element = listElement(tag);
        const uint64_t valueBytes = element.valueBytes;
        if (valueBytes > bytesLeft) [[unlikely]] {
            throwListOverrun(open.back(), left, bytesLeft, valueBytes);
        }
        switch (element.form) {
            case ListElementForm::Fixed: {
                const size_t stride = element.head;
                if (avail < stride) {
                    handBack();
                    return false;
                }
                // As many as the list still has elements and value bytes for (at least one).
                const uint64_t most = left * valueBytes <= bytesLeft ? left : bytesLeft / valueBytes;
                const uint64_t written = out.fixedRun(tag, p, avail, most);
                left -= written;
                bytesLeft -= written * valueBytes;
                p += written * stride;
                break;
            }
            case ListElementForm::Content: {
                if (avail < element.head) {
                    handBack();
                    return false;
                }
                const uint32_t length = loadUnaligned<uint32_t>(p + 1);
                p += element.head;
                handBack();
                if (tag == list_tag::EMBEDDING) {
                    checkContentLength<Embedding>(length);
                }
                if (ctx.deferIfLarge(length, element.head, element.head + uint64_t {length})) {
                    return false;
                }
                ctx.budget->charge(length);
                void* dst = out.content(tag, length);
                --left;
                bytesLeft -= valueBytes;
                keep();
                const bool whole = ctx.copyOrPend(dst, length);
                out.contentDone(tag, dst, length, whole);
                if (!whole) {
                    return false;
                }
                p = ctx.current();
                break;
            }
            case ListElementForm::Nested: {
                if constexpr (Out::LIST_RUNS) {
                    const char* const after =
                        readListRuns(p, end, left, bytesLeft, open.size(), *ctx.budget, out);
                    if (after != p) {
                        p = after;
                        break;
                    }
                }
                if (avail < element.head) {
                    handBack();
                    return false;
                }
                if (open.size() >= db::MAX_LIST_NESTING) {
                    throwListTooDeep();
                }
                const uint32_t count = loadUnaligned<uint32_t>(p + 1);
                const uint32_t declared = loadUnaligned<uint32_t>(p + 5);
                db::checkListReservation(count, declared);
                if constexpr (Out::RESERVES_AHEAD) {
                    handBack();
                    if (ctx.deferListIfLarge(listStorageBytes(count, declared), 0, 1,
                                             open.size())) {
                        return false;  // decoded again from its tag
                    }
                }
                ctx.budget->charge(listStorageBytes(count, declared));
                p += element.head;
                out.openList(count, declared);
                left -= 1;
                bytesLeft -= valueBytes;
                Ctx::OpenList opened = openList(count, declared);
                if constexpr (Out::LIST_RUNS) {
                    // A list whose elements are lists of one shape, all here, is complete at once:
                    // it is never kept open.
                    p = readListRuns(p, end, opened.left, opened.valueBytesLeft, open.size() + 1,
                                     *ctx.budget, out);
                    if (opened.left == 0) {
                        out.closeList();
                        break;
                    }
                }
                keep();
                open.push_back(opened);
                left = opened.left;
                bytesLeft = opened.valueBytesLeft;
                break;
            }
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
        ctx.openLists.push_back(openList(st.rowCount, valueBytes));
        ctx.colProgress = 1;
    } else if constexpr (requires { out.resumeRows(uint64_t {}, uint64_t {}, size_t {}); }) {
        // A column that goes on from an earlier message: the output may size its storage from
        // the rows so far.
        if (!ctx.openLists.empty()) {
            const Ctx::OpenList& rows = ctx.openLists.front();
            out.resumeRows(rows.count - rows.left, rows.count, ctx.remaining());
        }
    }
    return readListValues(ctx, out);
}


}  // namespace net::proto::decoding
