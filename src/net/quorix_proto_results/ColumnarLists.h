#pragma once

// List values decoded columnar: the elements of a column's list values, depth by depth, in the
// buffers that Arrow's arrays take over. Depth 0 holds the column's rows (a ListElement row is
// one element); the elements of every list at depth d are the elements of depth d + 1, in
// order, so a list is its range of the next depth (its offsets) and no element is ever a view.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "net/quorix_proto_common/ListElementGrammar.h"
#include "net/quorix_proto_results/ColumnarBuffers.h"
#include "storage/columns/DefaultInitAllocator.h"
#include "storage/columns/ListView.h"

namespace net::proto {

// A bit per element type (db::ListBufferTypeTag).
constexpr uint8_t listTagBit(uint8_t tag) { return static_cast<uint8_t>(1u << tag); }
// In a depth's shape (ColumnarListValues::shape), beside the type bits: the strings at this
// depth passed 2 GiB of characters, so their offsets are 64-bit.
inline constexpr uint8_t LARGE_STRINGS = 0x80;
inline constexpr uint8_t LIST_TYPE_BITS = 0x7F;

// The elements at one depth, in order: one buffer per element type (dense: the k-th string of
// this depth is the k-th entry of `strings`), and the type of every element once two types have
// been seen here.
struct ColumnarListLevel {
    static constexpr uint8_t NO_TAG = 0xFF;

    uint64_t elements {0};
    uint8_t tagsSeen {0};      // a bit per type
    uint8_t onlyTag {NO_TAG};  // the type of every element while only one has been seen
    // Every element's type, filled in for the earlier elements when a second type arrives.
    db::ColumnStorage<uint8_t> tags;
    db::ColumnStorage<int64_t> int64s;
    db::ColumnStorage<uint64_t> uint64s;
    db::ColumnStorage<double> doubles;
    db::ColumnStorage<uint8_t> bools;  // 0 or 1
    ColumnarStrings strings;           // rows are this depth's strings
    ColumnarEmbeddings embeddings;     // offsets counted in floats
    ColumnarOffsets lists;             // into the elements of the next depth

    // Counts `count` elements of type `tag`.
    [[gnu::always_inline]] void noteElements(uint8_t tag, uint64_t count = 1) {
        if (tag != onlyTag) [[unlikely]] {
            noteOtherType(tag);
            if (count > 1 && onlyTag == NO_TAG) {
                tags.insert(tags.end(), count - 1, tag);
            }
        }
        elements += count;
    }

    bool mixed() const { return (tagsSeen & (tagsSeen - 1)) != 0; }

    // Appenders: each adds one element of its type (its value bytes as the wire has them).
    void addInt64(const char* value) { db::appendTo(int64s, load<int64_t>(value)); }
    void addUInt64(const char* value) { db::appendTo(uint64s, load<uint64_t>(value)); }
    void addDouble(const char* value) { db::appendTo(doubles, load<double>(value)); }
    void addBool(uint8_t value) { db::appendTo(bools, static_cast<uint8_t>(value != 0 ? 1 : 0)); }
    // Adds `count` elements of number or bool type `tag` whose wire forms (tag, then value)
    // follow each other from `at`, `stride` bytes apart.
    [[gnu::always_inline]] void addFixedRun(uint8_t tag, const char* at, uint64_t count,
                                            size_t stride) {
        switch (tag) {
            case list_tag::INT64: copyValues(int64s, at + 1, count, stride); break;
            case list_tag::UINT64: copyValues(uint64s, at + 1, count, stride); break;
            case list_tag::DOUBLE: copyValues(doubles, at + 1, count, stride); break;
            default: {
                uint8_t* out = extend(bools, count);
                for (uint64_t i = 0; i < count; ++i) {
                    out[i] = at[i * stride + 1] != 0 ? 1 : 0;
                }
                break;
            }
        }
    }
    // Room for a string of `length` bytes (filled by the caller).
    char* addString(uint32_t length) { return grow(strings.chars, strings.offsets, length, 1); }
    // Room for an embedding of `bytes` bytes of floats (filled by the caller).
    char* addEmbedding(uint32_t bytes) {
        return grow(embeddings.floatBytes, embeddings.offsets, bytes, sizeof(float));
    }
    // A list of `count` elements, which follow at the next depth, after `nextElements` there.
    void addList(uint64_t nextElements, uint32_t count) { lists.endRow(nextElements + count); }

private:
    // Room for `count` more elements at the end of `values`; where it starts.
    template <typename T>
    static T* extend(db::ColumnStorage<T>& values, uint64_t count) {
        const size_t at = values.size();
        if (values.capacity() - at < count) {
            db::reserveStorage(values, std::max<size_t>(at + count, 2 * values.capacity()));
        }
        values.resize(at + count);
        return values.data() + at;
    }
    template <typename T>
    static void copyValues(db::ColumnStorage<T>& values, const char* from, uint64_t count,
                           size_t stride) {
        T* out = extend(values, count);
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = load<T>(from + i * stride);
        }
    }
    template <typename T>
    static T load(const char* bytes) {
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    static char* grow(db::ColumnStorage<char>& bytes, ColumnarOffsets& offsets, uint32_t length,
                      size_t unit) {
        static char nothing;  // the room of an empty value, which nothing is copied to
        const size_t at = bytes.size();
        if (length == 0) {
            offsets.endRow(at / unit);
            return &nothing;
        }
        if (bytes.capacity() - at < length) {
            db::reserveStorage(bytes, std::max<size_t>(at + length, 2 * bytes.capacity()));
        }
        bytes.resize(at + length);
        offsets.endRow((at + length) / unit);
        return bytes.data() + at;
    }
    [[gnu::noinline]] void noteOtherType(uint8_t tag) {
        if (tagsSeen == 0) {
            onlyTag = tag;
        } else {
            if (onlyTag != NO_TAG) {
                // A second type: from here on every element's type is kept.
                tags.assign(elements, onlyTag);
                onlyTag = NO_TAG;
            }
            db::appendTo(tags, tag);
        }
        tagsSeen |= listTagBit(tag);
    }
};

// The list values of one column (the rows of a ListElement vector), depth by depth.
struct ColumnarListValues {
    std::vector<std::unique_ptr<ColumnarListLevel>> levels;  // a level never moves once made

    ColumnarListLevel& level(size_t depth) {
        if (depth >= levels.size()) [[unlikely]] {
            addLevels(depth);
        }
        return *levels[depth];
    }
    // The elements at `depth` so far (0 for a depth no element reached).
    uint64_t elementsAt(size_t depth) const {
        return depth < levels.size() ? levels[depth]->elements : 0;
    }
    [[gnu::noinline]] void addLevels(size_t depth) {
        while (levels.size() <= depth) {
            levels.push_back(std::make_unique<ColumnarListLevel>());
        }
    }
    // The types seen at each depth (and LARGE_STRINGS where the strings need it).
    std::vector<uint8_t> shape() const {
        std::vector<uint8_t> tags;
        for (const std::unique_ptr<ColumnarListLevel>& level : levels) {
            tags.push_back(static_cast<uint8_t>(
                level->tagsSeen | (level->strings.offsets.wide ? LARGE_STRINGS : 0)));
        }
        while (!tags.empty() && tags.back() == 0) {
            tags.pop_back();
        }
        return tags;
    }
};

}  // namespace net::proto
