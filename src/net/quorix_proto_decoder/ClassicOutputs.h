#pragma once

// The decoder's classic outputs, private to it: its readers (DecoderSteps.h) write each
// column's rows into the dataframe's column, the storage query() converts.

#include <cstdint>
#include <optional>
#include <vector>

#include "net/quorix_proto_decoder/DecoderSteps.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListWriteCursor.h"

namespace net::proto::decoding {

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
    static constexpr bool WHOLE_LISTS = false;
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

// Into the client's list storage: each list reserved from its counts and filled through a
// cursor; the outer list's elements are the rows of `rows` (when given).
struct ClassicListValues {
    static constexpr bool RESERVES_AHEAD = true;
    static constexpr bool LIST_RUNS = false;
    Ctx& ctx;
    db::ColumnVector<db::ListElementView>* rows;

    void closeList() { ctx.listCursors.pop_back(); }

    void openRows(uint32_t count, uint32_t valueBytes) {
        ctx.listCursors.push_back(ctx.listBuf->reserveList(count, valueBytes));
        rows->resize(count);
    }
    uint64_t fixedRun(uint8_t tag, const char* at, size_t, uint64_t) {
        write([&](db::ListWriteCursor& top) { return top.writeRaw(at, listElement(tag).head); });
        return 1;
    }
    void* content(uint8_t tag, uint32_t length) {
        if (tag == list_tag::STRING) {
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


}  // namespace net::proto::decoding
