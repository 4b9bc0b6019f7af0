#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/Assert.h"
#include "storage/columns/ListView.h"

namespace db {

// Append-only storage of element slots: a chain of chunks of at least ChunkSize slots, every new
// chunk zero-filled. The slots of one list are always contiguous in one chunk; no chunk moves.
template <size_t ChunkSize = 4096>
class ListElementViewBuffer {
public:
    static constexpr size_t _viewSize = sizeof(ListElementView);
    // The largest slot count whose byte size a signed 64-bit offset can still express.
    static constexpr size_t MAX_CHUNK_SLOTS = (size_t {1} << 60) - 1;

    struct Chunk {
        // calloc'd, so a large chunk is zero without being touched page by page.
        std::unique_ptr<ListElementView[], decltype(&std::free)> slots {nullptr, &std::free};
        size_t used {0};
        size_t capacity {0};
        Chunk* next {nullptr};

        Chunk() : Chunk(ChunkSize) {}
        explicit Chunk(size_t n) : capacity(n) {
            if (n > MAX_CHUNK_SLOTS) {
                throw std::bad_array_new_length();
            }
            void* memory = std::calloc(std::max<size_t>(n, 1), _viewSize);
            if (!memory) {
                throw std::bad_alloc();
            }
            slots.reset(static_cast<ListElementView*>(memory));
        }
        ~Chunk() = default;
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        bool canFit(size_t n) const { return capacity - used >= n; }
        ListElementView* freeSlot() const { return slots.get() + used; }
    };

    ListElementViewBuffer() : _head(new Chunk()), _tail(_head) {}
    ~ListElementViewBuffer() { freeChunksAfter(nullptr); }
    ListElementViewBuffer(const ListElementViewBuffer&) = delete;
    ListElementViewBuffer& operator=(const ListElementViewBuffer&) = delete;

    void reserveContiguous(size_t n) {
        if (!_tail->canFit(n)) {
            allocateNextChunk(std::max(n, ChunkSize));
        }
    }

    ListElementView* reserveAndCommit(size_t n) {
        reserveContiguous(n);
        ListElementView* start = _tail->freeSlot();
        _tail->used += n;
        return start;
    }

    void allocateNextChunk(size_t n) {
        auto* chunk = new Chunk(n);
        _tail->next = chunk;
        _tail = chunk;
    }

    // Back to one chunk of ChunkSize zeroed slots (the first chunk is kept and zeroed again).
    void clear() {
        freeChunksAfter(_head);
        std::memset(static_cast<void*>(_head->slots.get()), 0, _head->used * _viewSize);
        _head->used = 0;
        _tail = _head;
    }

    // Stores a view in the tail's next slot. The caller has reserved the room first.
    void write(ListElementView view) {
        constexpr CheckSite roomSite {"storage/columns/ListElementViewBuffer", 79};
        vexAssert(_tail->canFit(1), roomSite,
                  "ListElementViewBuffer::write: slot written without reserved room");
        *_tail->freeSlot() = view;
        ++_tail->used;
    }

    ListElementView* nextPtr() const { return _tail->freeSlot(); }

    const Chunk* getHead() const { return _head; }
    const Chunk* getTail() const { return _tail; }

private:
    void freeChunksAfter(Chunk* last) {
        Chunk* chunk = last ? last->next : _head;
        while (chunk) {
            Chunk* next = chunk->next;
            delete chunk;
            chunk = next;
        }
        if (last) {
            last->next = nullptr;
        }
    }

    Chunk* _head;
    Chunk* _tail;
};

}  // namespace db
