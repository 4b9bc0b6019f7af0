#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "common/Assert.h"
#include "storage/columns/ListView.h"

namespace db {

// Append-only byte storage for list elements: a chain of chunks of at least ChunkSize bytes.
// Bytes are appended at the tail chunk only and no chunk ever moves, so a pointer to an element
// stays valid until clear() or destruction.
template <size_t ChunkSize = 4096>
class ListByteBuffer {
public:
    static constexpr size_t _tagSize = 1;

    struct ByteChunk {
        std::unique_ptr<std::byte[]> data;  // not initialised
        size_t used {0};
        size_t capacity {0};
        ByteChunk* next {nullptr};

        ByteChunk() : ByteChunk(ChunkSize) {}
        explicit ByteChunk(size_t n)
            : data(std::make_unique_for_overwrite<std::byte[]>(n)), capacity(n) {}
        ~ByteChunk() = default;
        ByteChunk(const ByteChunk&) = delete;
        ByteChunk& operator=(const ByteChunk&) = delete;

        bool canFit(size_t n) const { return capacity - used >= n; }
        std::byte* freeSpace() const { return data.get() + used; }
    };

    ListByteBuffer() : _head(new ByteChunk()), _tail(_head) {}
    ~ListByteBuffer() { freeChunksAfter(nullptr); }
    ListByteBuffer(const ListByteBuffer&) = delete;
    ListByteBuffer& operator=(const ListByteBuffer&) = delete;

    // Makes sure the tail chunk has n free bytes in one piece, starting a new chunk of
    // max(n, ChunkSize) bytes when it has not (the old tail's rest is never used again).
    void reserveContiguous(size_t n) {
        if (!_tail->canFit(n)) {
            allocateNextChunk(std::max(n, ChunkSize));
        }
    }

    // Commits n contiguous bytes and returns their start.
    std::byte* reserveAndCommit(size_t n) {
        reserveContiguous(n);
        std::byte* start = _tail->freeSpace();
        _tail->used += n;
        return start;
    }

    // Appends a chunk of exactly n bytes and makes it the tail.
    void allocateNextChunk(size_t n) {
        auto* chunk = new ByteChunk(n);
        _tail->next = chunk;
        _tail = chunk;
    }

    // Back to one empty chunk of ChunkSize bytes (the first chunk is kept, the others freed).
    void clear() {
        freeChunksAfter(_head);
        _head->used = 0;
        _tail = _head;
    }

    // Writes one element (tag byte, then the value) at the tail's free space and returns its
    // view. The caller has reserved the room first (reserveContiguous).
    template <typename T>
    ListElementView write(ListBufferTypeTag tag, const T& value) {
        using Codec = ListValueCodec<T>;
        constexpr size_t elementSize = _tagSize + Codec::VALUE_SIZE;
        constexpr CheckSite roomSite {"storage/columns/ListByteBuffer", 70};
        vexAssert(_tail->canFit(elementSize), roomSite,
                  "ListByteBuffer::write: {} bytes written without reserved room", elementSize);
        std::byte* start = _tail->freeSpace();
        *start = static_cast<std::byte>(tag);
        Codec::store(start + _tagSize, value);
        _tail->used += elementSize;
        return ListElementView {start};
    }

    const ByteChunk* getHead() const { return _head; }
    const ByteChunk* getTail() const { return _tail; }

private:
    // Frees every chunk after `last` (every chunk when `last` is null), without recursion.
    void freeChunksAfter(ByteChunk* last) {
        ByteChunk* chunk = last ? last->next : _head;
        while (chunk) {
            ByteChunk* next = chunk->next;
            delete chunk;
            chunk = next;
        }
        if (last) {
            last->next = nullptr;
        }
    }

    ByteChunk* _head;
    ByteChunk* _tail;
};

}  // namespace db
