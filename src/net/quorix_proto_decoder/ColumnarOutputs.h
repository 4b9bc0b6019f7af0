#pragma once

// The decoder's columnar outputs, private to it: its readers (DecoderSteps.h) write each
// column's rows into the contiguous buffers (ColumnarRows.h) that Arrow arrays take over.

#include <algorithm>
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

// The room for the values of a column whose `rowsDone` of `rows` rows brought `values` values,
// with at most `payload` more in the payload at hand: the values its rows have had so far tell
// for all its rows (plus a sixteenth), but never more than FIXED_WIDTH_ROWS_AHEAD times the
// values that arrived (so a row count that the data does not back reserves little); 0 before any
// row is done.
inline uint64_t entriesFromRowsSoFar(uint64_t values, uint64_t rowsDone, uint64_t rows,
                                     uint64_t payload) {
    if (rowsDone == 0 || values == 0) {
        return 0;
    }
    const double perRow = static_cast<double>(values) / static_cast<double>(rowsDone);
    const double target = perRow * static_cast<double>(rows) * 1.0625;
    const double limit = static_cast<double>(values + payload) * FIXED_WIDTH_ROWS_AHEAD;
    return static_cast<uint64_t>(std::min(target, limit));
}

// Room in `values` for the `estimate` of entriesFromRowsSoFar, when it is more than a sixteenth
// beyond the room there is: a column then moves once, early, while the estimate holds (rather
// than at every doubling), and not again for the small corrections later rows bring to it.
template <typename T>
void reserveEstimate(db::ColumnStorage<T>& values, uint64_t estimate) {
    if (estimate > values.capacity() + values.capacity() / 16) {
        db::reserveStorage(values, estimate);
    }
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

// A write cursor over a buffer's spare room: the buffer is extended over its capacity
// (unwritten) and written through the cursor, which grows it by doubling when a write needs more
// room than is left (ensure()); finish() (at the latest its destructor, also when decoding
// throws) cuts it back to what was written. Storage follows the values that arrive, with no
// capacity check per value.
template <typename T>
class RoomCursor {
public:
    explicit RoomCursor(db::ColumnStorage<T>& storage) : _storage(storage) {
        const size_t used = storage.size();
        storage.resize(storage.capacity());
        _at = storage.data() + used;
        _stop = storage.data() + storage.size();
    }
    ~RoomCursor() { finish(); }
    RoomCursor(const RoomCursor&) = delete;
    RoomCursor& operator=(const RoomCursor&) = delete;

    // Room for `n` more values at at().
    void ensure(uint64_t n) {
        if (static_cast<uint64_t>(_stop - _at) < n) [[unlikely]] {
            grow(n);
        }
    }
    T* at() const { return _at; }
    void advance(uint64_t n) { _at += n; }
    void put(T value) { *_at++ = value; }
    uint64_t written() const { return static_cast<uint64_t>(_at - _storage.data()); }
    // Back to where `written` values had been written.
    void rewind(uint64_t written) { _at = _storage.data() + written; }
    void finish() { _storage.resize(written()); }

private:
    [[gnu::noinline]] void grow(uint64_t n) {
        const size_t used = written();
        _storage.resize(used);
        db::reserveStorage(_storage, std::max<size_t>(used + n, 2 * _storage.capacity()));
        _storage.resize(_storage.capacity());
        _at = _storage.data() + used;
        _stop = _storage.data() + _storage.size();
    }

    db::ColumnStorage<T>& _storage;
    T* _at;
    T* _stop;
};

// Entity lists of at most this many entries are copied without a branch per entry.
inline constexpr uint32_t SHORT_ENTITY_LIST = 8;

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
        // A column that goes on from an earlier message: room for the entries its rows so far
        // tell (entriesFromRowsSoFar, reserveEstimate), so that they move once, early, rather
        // than at every doubling.
        const uint64_t payload = ctx.remaining() / ENTITY_ENTRY_BYTES;
        const uint64_t entries =
            entriesFromRowsSoFar(out.ids.size(), ctx.colProgress, st.rowCount, payload);
        reserveEstimate(out.ids, entries);
        reserveEstimate(out.types, entries);
    }
    // The lists from row `r` whose entries are all in the payload, one after another, written
    // straight into room for every entry the payload holds (storage follows the bytes that
    // arrived); each list charged as readEntityLists charges it. Returns the first row not
    // taken: one whose entries go on in the next message, or one past 32-bit offsets.
    static constexpr bool WHOLE_LISTS = true;
    uint64_t wholeLists(Ctx& ctx, const DfColumnState& st, uint64_t r) {
        if (out.offsets.wide) {
            return r;
        }
        const char* in = ctx.current();
        const char* const inEnd = in + ctx.remaining();
        RoomCursor<uint64_t> ids(out.ids);
        RoomCursor<char> types(out.types);
        RoomCursor<int32_t> ends(out.offsets.offsets32);
        uint64_t entries = ids.written();
        for (; r < st.rowCount && inEnd - in >= static_cast<ptrdiff_t>(sizeof(uint32_t)); ++r) {
            const uint32_t count = loadUnaligned<uint32_t>(in);
            if (static_cast<uint64_t>(inEnd - in) - sizeof(uint32_t) <
                    uint64_t {count} * ENTITY_ENTRY_BYTES ||
                entries + count > static_cast<uint64_t>(INT32_MAX)) {
                break;  // the row by row reading takes it
            }
            ctx.budget->charge(uint64_t {count} * ENTRY_BYTES);
            ids.ensure(uint64_t {count} + SHORT_ENTITY_LIST);
            types.ensure(uint64_t {count} + SHORT_ENTITY_LIST);
            ends.ensure(1);
            const char* entry = in + sizeof(uint32_t);
            uint64_t* const id = ids.at();
            char* const type = types.at();
            if (count - 1 < SHORT_ENTITY_LIST) {
                // A short list is copied as SHORT_ENTITY_LIST entries, without a branch per
                // entry: those past its last one repeat it, into room the next list overwrites
                // (or finish() cuts off).
                const uint32_t last = count - 1;
                for (uint32_t e = 0; e < SHORT_ENTITY_LIST; ++e) {
                    const char* at = entry + std::min(e, last) * ENTITY_ENTRY_BYTES;
                    type[e] = at[0] != 0 ? 1 : 0;  // the types' dictionary: node, edge
                    id[e] = loadUnaligned<uint64_t>(at + 1);
                }
            } else {
                for (uint32_t e = 0; e < count; ++e, entry += ENTITY_ENTRY_BYTES) {
                    type[e] = entry[0] != 0 ? 1 : 0;
                    id[e] = loadUnaligned<uint64_t>(entry + 1);
                }
            }
            ids.advance(count);
            types.advance(count);
            entries += count;
            ends.put(static_cast<int32_t>(entries));
            in += sizeof(uint32_t) + uint64_t {count} * ENTITY_ENTRY_BYTES;
        }
        ids.finish();
        types.finish();
        ends.finish();
        ctx.inBuf->skip(static_cast<size_t>(in - ctx.current()));
        return r;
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
// of elements of number or bool type TAG, each through a RoomCursor (room for a list's end, and
// for a list's values and the copy of a short list, is made as each arrives).
template <uint8_t TAG>
class ListRun {
public:
    using Value = std::conditional_t<
        TAG == list_tag::INT64, int64_t,
        std::conditional_t<TAG == list_tag::UINT64, uint64_t,
                           std::conditional_t<TAG == list_tag::DOUBLE, double, uint8_t>>>;
    static constexpr size_t STRIDE = listElement(TAG).head;
    static constexpr size_t HEAD = listElement(list_tag::LIST).head;

    ListRun(ColumnarListValues& values, size_t first, size_t lists)
        : _values(values), _first(first), _lists(lists),
          _valuesAt(valuesOf(*values.levels[first + lists])) {
        for (size_t level = 0; level < lists; ++level) {
            _ends[level].emplace(values.levels[first + level]->lists.offsets32);
        }
        for (size_t level = 0; level <= lists; ++level) {
            _elements[level] = values.levels[first + level]->elements;
        }
    }
    ~ListRun() { finish(); }
    ListRun(const ListRun&) = delete;
    ListRun& operator=(const ListRun&) = delete;

    // Where an outermost list starts: rewind() takes back everything written after it. Each
    // list writes one end at its level and each element one value, so the counts of elements
    // tell where each buffer was.
    void mark() { std::copy_n(_elements.begin(), _lists + 1, _marks.begin()); }
    void rewind() {
        for (size_t level = 0; level <= _lists; ++level) {
            const uint64_t taken = _elements[level] - _marks[level];
            _elements[level] = _marks[level];
            if (level < _lists) {
                _ends[level]->rewind(_ends[level]->written() - taken);
            } else {
                _valuesAt.rewind(_valuesAt.written() - taken);
            }
        }
    }
    // A list of `count` elements at `level` of the run.
    void list(size_t level, uint32_t count) {
        RoomCursor<int32_t>& ends = *_ends[level];
        ends.ensure(1);
        ends.put(static_cast<int32_t>(_elements[level + 1] + count));
        ++_elements[level];
    }
    // `count` elements of type TAG, the first (its tag) at `at`.
    void values(uint32_t count, const char* at) {
        _valuesAt.ensure(uint64_t {count} + SHORT_RUN_LIST);
        Value* const into = _valuesAt.at();
        if (count - 1 < SHORT_RUN_LIST) {
            // A short list's values are copied as SHORT_RUN_LIST of them, without a branch per
            // value: those past its last one repeat it, into room the next list overwrites
            // (or finish() cuts off).
            const uint32_t last = count - 1;
            for (uint32_t i = 0; i < SHORT_RUN_LIST; ++i) {
                store(into + i, at + std::min(i, last) * STRIDE);
            }
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                store(into + i, at + i * STRIDE);
            }
        }
        _valuesAt.advance(count);
        _elements[_lists] += count;
    }
    // Cuts the buffers back to what the run wrote, and counts its elements at each depth.
    void finish() {
        for (size_t level = 0; level < _lists; ++level) {
            _ends[level]->finish();
            ColumnarListLevel& at = *_values.levels[_first + level];
            at.noteElements(list_tag::LIST, _elements[level] - at.elements);
        }
        _valuesAt.finish();
        ColumnarListLevel& last = *_values.levels[_first + _lists];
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

    ColumnarListValues& _values;
    size_t _first;
    size_t _lists;
    std::array<std::optional<RoomCursor<int32_t>>, db::MAX_LIST_NESTING + 1> _ends;
    std::array<uint64_t, db::MAX_LIST_NESTING + 2> _elements {};
    std::array<uint64_t, db::MAX_LIST_NESTING + 2> _marks {};  // _elements at mark()
    RoomCursor<Value> _valuesAt;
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
    // The column goes on with `rowsDone` of its `rows` rows begun, in a payload of `payload`
    // bytes: each depth of one number, bool or list type gets room for the elements its rows so
    // far tell (entriesFromRowsSoFar, reserveEstimate), so that it moves once, early, rather
    // than at every doubling.
    void resumeRows(uint64_t rowsDone, uint64_t rows, size_t payload) {
        for (const std::unique_ptr<ColumnarListLevel>& level : values.levels) {
            const uint64_t head = level->onlyTag <= list_tag::LIST
                                      ? listElement(level->onlyTag).head
                                      : listElement(list_tag::BOOL).head;
            const uint64_t most = payload / head;  // elements this payload may bring
            const uint64_t room = entriesFromRowsSoFar(level->elements, rowsDone, rows, most);
            switch (level->onlyTag) {
                case list_tag::INT64: reserveEstimate(level->int64s, room); break;
                case list_tag::UINT64: reserveEstimate(level->uint64s, room); break;
                case list_tag::DOUBLE: reserveEstimate(level->doubles, room); break;
                case list_tag::BOOL: reserveEstimate(level->bools, room); break;
                case list_tag::LIST:
                    if (!level->lists.wide) {
                        reserveEstimate(level->lists.offsets32, room + 1);
                    }
                    break;
                default: break;
            }
        }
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
    // A run of `lists` depths of lists from the innermost open list's elements, in a payload of
    // `payload` bytes; none when the offsets it may write could pass 32 bits (the element by
    // element reading widens them).
    template <uint8_t TAG>
    std::optional<ListRun<TAG>> listRun(size_t lists, size_t payload) {
        for (size_t at = depth; at <= depth - 1 + lists; ++at) {
            if (values.levels[at]->elements + payload > static_cast<uint64_t>(INT32_MAX)) {
                return std::nullopt;
            }
        }
        return std::optional<ListRun<TAG>>(std::in_place, values, depth - 1, lists);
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
