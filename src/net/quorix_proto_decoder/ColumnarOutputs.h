#pragma once

// The decoder's columnar outputs, private to it: its readers (DecoderSteps.h) write each
// column's rows into the contiguous buffers (ColumnarRows.h) that Arrow arrays take over.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "common/Utf8.h"
#include "net/quorix_proto_decoder/DecoderSteps.h"
#include "net/quorix_proto_results/ColumnarRows.h"

namespace net::proto::decoding {

// -- columnar outputs: the buffers Arrow arrays take over ----------------------------------------

inline constexpr ptrdiff_t SHORT_STRING_BYTES = 32;

// How many characters of strings are written before they are checked for valid UTF-8: small
// enough to be checked from the first-level cache, large enough for the check's set-up to vanish.
inline constexpr size_t TEXT_SLICE_BYTES = 16 * 1024;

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
inline uint64_t reserveOffsets(const Ctx& ctx, const DfColumnState& st, ColumnarOffsets& offsets) {
    const uint64_t rowsHere = rowsAtMost(ctx, st.rowCount - ctx.colProgress);
    const uint64_t count = uint64_t {st.rowCount} + 1;
    if (offsets.wide) {
        reserveRows(offsets.offsets64, offsets.offsets64.size() + rowsHere, count);
    } else {
        reserveRows(offsets.offsets32, offsets.offsets32.size() + rowsHere, count);
    }
    return rowsHere;
}

// The content's new capacity (string characters, embedding floats) when `bytes` has no room
// for the next `wanted` bytes of a payload holding `payload` bytes more, with `rowsDone` of
// `rows` rows decoded and `rowsHere` of them in this payload at most. Storage follows the bytes
// that arrive, never the payload's size: a payload holds the rows of many columns, and a column
// that reserved the rest of it would hold its length as often as the message has columns. So
// the first reservation is a little for each row here (no more than the payload can fill), and
// then the room doubles; a column whose rows came before reserves its rows at the length they
// have had so far (plus a sixteenth), so that it moves once or twice rather than at every
// doubling - but never more than FIXED_WIDTH_ROWS_AHEAD times the bytes that arrived (the
// column's so far and this payload), so a row count that the data does not back reserves little.
inline constexpr uint64_t FIRST_CONTENT_BYTES_PER_ROW = 32;

inline uint64_t contentBytesToReserve(const db::ColumnStorage<char>& bytes, uint64_t rowsDone,
                                      uint64_t rows, uint64_t rowsHere, uint64_t payload,
                                      uint64_t wanted) {
    const uint64_t needed = bytes.size() + wanted;
    const uint64_t firstGuess =
        bytes.size() + std::min(payload, FIRST_CONTENT_BYTES_PER_ROW * rowsHere);
    double target = std::max({static_cast<double>(needed), static_cast<double>(firstGuess),
                              2.0 * static_cast<double>(bytes.capacity())});
    if (rowsDone > 0) {
        const double perRow = static_cast<double>(bytes.size()) / static_cast<double>(rowsDone);
        target = std::max(target, perRow * static_cast<double>(rows) * 1.0625);
    }
    const double arrived = static_cast<double>(bytes.size() + std::max(payload, wanted));
    const double limit = arrived * FIXED_WIDTH_ROWS_AHEAD;
    return std::max(needed, static_cast<uint64_t>(std::min(target, limit)));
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
        // Room for the offsets of the rows this payload can hold, at most: they follow the
        // bytes that arrived, whatever the row count announces. The content grows with the
        // rows taken in bulk here, and then with each row (whole(), cut()). A pending copy into
        // the characters is always finished before this runs again, so they may move here.
        const uint64_t rowsHere = reserveOffsets(ctx, st, offsets);
        uint64_t r = ctx.colProgress;
        if (r > 0 && content.capacity() - content.size() < ctx.remaining()) {
            // A column that goes on from an earlier message: room for all of this payload at
            // once (its rows so far tell its length), as few moves as possible.
            growContent(r, st.rowCount, rowsHere, ctx.remaining(), ctx.remaining());
        }
        if (offsets.wide || content.size() + ctx.remaining() > static_cast<uint64_t>(INT32_MAX)) {
            return r;  // past 32-bit offsets: row by row
        }
        const uint64_t last = r + rowsHere;
        for (;;) {
            if (content.capacity() - content.size() < SHORT_STRING_BYTES + 1) {
                growContent(r, st.rowCount, last - r, ctx.remaining(), SHORT_STRING_BYTES + 1);
            }
            const BulkEnd end = appendWholeValues(ctx, st, r, last - r);
            r = end.row;
            if (end.roomFor == 0) {
                return r;
            }
            growContent(r, st.rowCount, last - r, ctx.remaining(), end.roomFor);
        }
    }
    void growContent(uint64_t rowsDone, uint64_t rows, uint64_t rowsHere, uint64_t payload,
                     uint64_t wanted) {
        db::reserveStorage(content, contentBytesToReserve(content, rowsDone, rows, rowsHere,
                                                          payload, wanted));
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

    // Where appendWholeValues() stopped: the row the row by row reading goes on from (a row
    // cut by the payload's end, or a length it refuses), unless the content ran out of room
    // first: then `roomFor` is the room the next row needs.
    struct BulkEnd {
        uint64_t row;
        uint64_t roomFor;
    };

    // Appends the rows from `r` whose bytes the payload holds entirely, up to `rowsHere` of
    // them, straight from it, while the content has room (the offsets stay 32-bit, as the
    // caller checked). The content is used up to its capacity and the offsets sized for the
    // rows, then both are cut back to what was written.
    BulkEnd appendWholeValues(Ctx& ctx, const DfColumnState& st, uint64_t r, uint64_t rowsHere) {
        const char* in = ctx.current();
        const char* const inEnd = in + ctx.remaining();
        size_t charsEnd = content.size();
        size_t offsetsEnd = offsets.offsets32.size();
        // Room up to the capacity, but no more than the payload can fill.
        content.resize(charsEnd + std::min<size_t>(content.capacity() - charsEnd,
                                                   ctx.remaining() + SHORT_STRING_BYTES));
        const size_t room = content.size();
        offsets.offsets32.resize(offsetsEnd + rowsHere);
        char* chars = content.data();
        int32_t* ends = offsets.offsets32.data();
        uint64_t charged = 0;
        uint64_t roomFor = 0;
        const uint64_t rowsEnd = std::min<uint64_t>(st.rowCount, r + rowsHere);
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
        for (; r < rowsEnd && inEnd - in >= static_cast<ptrdiff_t>(sizeof(uint32_t)); ++r) {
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
            if (room - charsEnd < uint64_t {length} + SHORT_STRING_BYTES) {
                roomFor = uint64_t {length} + SHORT_STRING_BYTES;
                break;  // the content grows, and the bulk copy goes on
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
        return {r, roomFor};
    }
};

// Entity lists: offsets into the entities, their types (0 node, 1 edge) and their ids.
struct ColumnarEntityListRows {
    static constexpr size_t ROW_BYTES = sizeof(int64_t);
    static constexpr size_t ENTRY_BYTES = ENTITY_ENTRY_BYTES;
    ColumnarEntityLists& out;

    void begin(const Ctx& ctx, const DfColumnState& st) {
        // Room for the lists this payload can hold, at most (each starts with its 4-byte
        // count). The entries grow with the lists that arrive (append()): a payload holds the
        // lists of many columns, and room for all it holds in each would multiply it.
        reserveOffsets(ctx, st, out.offsets);
    }
    void startList(const Ctx&, uint64_t, uint32_t) {}
    uint64_t entriesOf(uint64_t) const { return out.ids.size() - out.offsets.rowStart(); }
    void append(uint64_t, const char* entry, uint64_t n) {
        // Room for the whole run first, doubling: no growth inside the loop.
        if (out.ids.capacity() - out.ids.size() < n) {
            const size_t room = std::max(out.ids.size() + n, 2 * out.ids.capacity());
            db::reserveStorage(out.ids, room);
            db::reserveStorage(out.types, room);
        }
        for (uint64_t e = 0; e < n; ++e, entry += ENTITY_ENTRY_BYTES) {
            out.types.push_back(entry[0] != 0 ? 1 : 0);  // the types' dictionary: node, edge
            out.ids.push_back(loadUnaligned<uint64_t>(entry + 1));
        }
    }
    void endList(uint64_t) { out.offsets.endRow(out.ids.size()); }
};

// The shape of a run of lists (readListRuns): `lists` levels of lists, then elements of type
// `tag`.
struct ListRunShape {
    size_t lists;
    uint8_t tag;
};

// A run of lists of one shape written straight into the buffers of the depths it spans:
// `lists` depths of lists from `first` (each holding lists only, with 32-bit offsets), then one
// of elements of number or bool type TAG. Room is made first for what the payload (`payload`
// bytes) can hold at most - at most one list per list head, one element per element's bytes,
// `outer` lists at the first depth, and room for the copy of a short list - so that nothing
// grows inside the run (storage follows the bytes that arrived); the buffers are used up to that
// room and cut back by finish().
template <uint8_t TAG>
class ListRun {
public:
    using Value = std::conditional_t<
        TAG == list_tag::INT64, int64_t,
        std::conditional_t<TAG == list_tag::UINT64, uint64_t,
                           std::conditional_t<TAG == list_tag::DOUBLE, double, uint8_t>>>;
    static constexpr size_t STRIDE = listElement(TAG).head;
    static constexpr size_t HEAD = listElement(list_tag::LIST).head;

    ListRun(ColumnarListValues& values, size_t first, size_t lists, uint64_t outer, size_t payload)
        : _values(values), _first(first), _lists(lists) {
        for (size_t level = 0; level < lists; ++level) {
            db::ColumnStorage<int32_t>& ends = values.levels[first + level]->lists.offsets32;
            _ends[level] = roomFor(ends, level == 0 ? std::min<uint64_t>(outer, payload / HEAD)
                                                    : payload / HEAD);
        }
        for (size_t level = 0; level <= lists; ++level) {
            _elements[level] = values.levels[first + level]->elements;
        }
        _valuesAt =
            roomFor(valuesOf(*values.levels[first + lists]), payload / STRIDE + SHORT_RUN_LIST);
    }
    ListRun(const ListRun&) = delete;
    ListRun& operator=(const ListRun&) = delete;

    // A list of `count` elements at `level` of the run.
    void list(size_t level, uint32_t count) {
        *_ends[level]++ = static_cast<int32_t>(_elements[level + 1] + count);
        ++_elements[level];
    }
    // `count` elements of type TAG, the first (its tag) at `at`.
    void values(uint32_t count, const char* at) {
        if (count - 1 < SHORT_RUN_LIST) {
            // A short list's values are copied as SHORT_RUN_LIST of them, without a branch per
            // value: those past its last one repeat it, into room the next list overwrites
            // (or finish() cuts off).
            const uint32_t last = count - 1;
            for (uint32_t i = 0; i < SHORT_RUN_LIST; ++i) {
                store(_valuesAt + i, at + std::min(i, last) * STRIDE);
            }
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                store(_valuesAt + i, at + i * STRIDE);
            }
        }
        _valuesAt += count;
        _elements[_lists] += count;
    }
    // Cuts the buffers back to what the run wrote, and counts its elements at each depth.
    void finish() {
        for (size_t level = 0; level < _lists; ++level) {
            ColumnarListLevel& at = *_values.levels[_first + level];
            db::ColumnStorage<int32_t>& ends = at.lists.offsets32;
            ends.resize(static_cast<size_t>(_ends[level] - ends.data()));
            at.noteElements(list_tag::LIST, _elements[level] - at.elements);
        }
        ColumnarListLevel& last = *_values.levels[_first + _lists];
        db::ColumnStorage<Value>& values = valuesOf(last);
        values.resize(static_cast<size_t>(_valuesAt - values.data()));
        last.noteElements(TAG, _elements[_lists] - last.elements);
    }

private:
    // The value of the element whose tag is at `element`.
    static void store(Value* into, const char* element) {
        if constexpr (TAG == list_tag::BOOL) {
            *into = element[1] != 0 ? 1 : 0;
        } else {
            std::memcpy(into, element + 1, sizeof(Value));
        }
    }
    static db::ColumnStorage<Value>& valuesOf(ColumnarListLevel& level) {
        if constexpr (TAG == list_tag::INT64) {
            return level.int64s;
        } else if constexpr (TAG == list_tag::UINT64) {
            return level.uint64s;
        } else if constexpr (TAG == list_tag::DOUBLE) {
            return level.doubles;
        } else {
            return level.bools;
        }
    }
    // Room for `n` more elements after the current ones (growing by doubling at least); the
    // storage is extended over it, unwritten. Where the room starts.
    template <typename T>
    static T* roomFor(db::ColumnStorage<T>& storage, uint64_t n) {
        const size_t at = storage.size();
        if (storage.capacity() - at < n) {
            db::reserveStorage(storage, std::max<size_t>(at + n, 2 * storage.capacity()));
        }
        storage.resize(at + n);
        return storage.data() + at;
    }

    ColumnarListValues& _values;
    size_t _first;
    size_t _lists;
    std::array<int32_t*, db::MAX_LIST_NESTING + 1> _ends {};
    std::array<uint64_t, db::MAX_LIST_NESTING + 2> _elements {};
    Value* _valuesAt {nullptr};
};

// Into the columnar buffers of each depth (ColumnarListValues). Nothing is reserved from the
// counts: the buffers grow with the elements that arrive.
struct ColumnarListRows {
    static constexpr bool RESERVES_AHEAD = false;

    // `depth`: the lists open (at the depth of the innermost one's elements, plus one).
    ColumnarListRows(ColumnarListValues& values, size_t depth, ResultBudget& budget)
        : values(values), depth(depth), budget(budget) {
        if (depth > 0) {
            top = &values.level(depth - 1);
        }
    }

    void openRows(uint32_t, uint32_t) {
        depth = 1;
        top = &levelAt(0);
    }
    void closeList() {
        if (--depth > 0) {
            top = values.levels[depth - 1].get();
        }
    }
    // The elements of one type that follow each other in the innermost list, as far as the
    // payload holds them, in one go.
    uint64_t fixedRun(uint8_t tag, const char* at, size_t avail, uint64_t most) {
        const size_t stride = listElement(tag).head;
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
        return tag == list_tag::STRING ? top->addString(length) : top->addEmbedding(length);
    }
    void contentDone(uint8_t tag, const void* dst, uint32_t length, bool whole) {
        if (tag != list_tag::STRING) {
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
    // Runs of lists of one shape (readListRuns), below depths that each hold one type already.
    static constexpr bool LIST_RUNS = true;
    std::optional<ListRunShape> runShape() const {
        size_t lists = 0;
        for (size_t at = depth - 1; at < values.levels.size() && lists <= db::MAX_LIST_NESTING;
             ++at) {
            const ColumnarListLevel& level = *values.levels[at];
            if (level.onlyTag == list_tag::LIST && !level.lists.wide) {
                ++lists;
                continue;
            }
            if (lists > 0 && level.onlyTag <= list_tag::BOOL) {
                return ListRunShape {lists, level.onlyTag};
            }
            break;
        }
        return std::nullopt;
    }
    // A run of `lists` depths of lists from the innermost open list's elements, `outer` of them
    // at most there, in a payload of `payload` bytes; none when the offsets it may write could
    // pass 32 bits (the element by element reading widens them).
    template <uint8_t TAG>
    std::optional<ListRun<TAG>> listRun(size_t lists, uint64_t outer, size_t payload) {
        for (size_t at = depth; at <= depth - 1 + lists; ++at) {
            if (values.levels[at]->elements + payload > static_cast<uint64_t>(INT32_MAX)) {
                return std::nullopt;
            }
        }
        return std::optional<ListRun<TAG>>(std::in_place, values, depth - 1, lists, outer,
                                           payload);
    }
    void openList(uint32_t count, uint32_t) {
        ColumnarListLevel& next = levelAt(depth);
        top->noteElements(list_tag::LIST);
        top->addList(next.elements, count);
        top = &next;
        ++depth;
    }

private:
    // The level at `depth`, made (and charged: its buffers and their first offsets, with the
    // allocator's bookkeeping) when no element reached that depth before. A dataframe of many
    // list columns makes a level for each, rows or none.
    ColumnarListLevel& levelAt(size_t at) {
        if (at >= values.levels.size()) [[unlikely]] {
            budget.charge((at + 1 - values.levels.size()) * LIST_LEVEL_BYTES);
        }
        return values.level(at);
    }
    static constexpr uint64_t LIST_LEVEL_BYTES =
        sizeof(ColumnarListLevel) + sizeof(std::unique_ptr<ColumnarListLevel>) + 16 + 3 * 32;

    ColumnarListValues& values;
    size_t depth;                      // lists open
    ResultBudget& budget;
    ColumnarListLevel* top {nullptr};  // the depth the innermost open list's elements are at
};


}  // namespace net::proto::decoding
