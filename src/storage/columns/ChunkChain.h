#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace db {

// What a new chunk of a ChunkChain holds before it is written: whatever malloc gave, or zeros
// (calloc'd, so that a large chunk is zero without being touched page by page; clear() zeroes
// again what was used).
enum class ChunkFill { Uninitialised, Zeroed };

// Append-only storage of slots of one trivially copyable type: a chain of chunks of at least
// ChunkSize slots. Slots are taken at the tail chunk only and no chunk ever moves, so a pointer
// to a slot stays valid until clear() or destruction. The list buffers' bytes and element views
// are two such chains.
template <typename Slot, size_t ChunkSize, ChunkFill Fill>
class ChunkChain {
public:
    // The largest slot count whose byte size a signed 64-bit offset can still express.
    static constexpr size_t MAX_CHUNK_SLOTS = static_cast<size_t>(PTRDIFF_MAX) / sizeof(Slot);

    struct Chunk {
        std::unique_ptr<Slot[], decltype(&std::free)> slots {nullptr, &std::free};
        size_t used {0};
        size_t capacity {0};
        Chunk* next {nullptr};

        Chunk() : Chunk(ChunkSize) {}
        explicit Chunk(size_t n) : capacity(n) {
            if (n > MAX_CHUNK_SLOTS) {
                throw std::bad_array_new_length();
            }
            const size_t count = std::max<size_t>(n, 1);
            void* memory = Fill == ChunkFill::Zeroed ? std::calloc(count, sizeof(Slot))
                                                     : std::malloc(count * sizeof(Slot));
            if (!memory) {
                throw std::bad_alloc();
            }
            slots.reset(static_cast<Slot*>(memory));
        }
        ~Chunk() = default;
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        bool canFit(size_t n) const { return capacity - used >= n; }
        Slot* freeSlot() const { return slots.get() + used; }
    };

    ChunkChain() : _head(new Chunk()), _tail(_head) {}
    ~ChunkChain() { freeChunksAfter(nullptr); }
    ChunkChain(const ChunkChain&) = delete;
    ChunkChain& operator=(const ChunkChain&) = delete;

    // Makes sure the tail chunk has n free slots in one piece, starting a new chunk of
    // max(n, ChunkSize) slots when it has not (the old tail's rest is never used again).
    void reserveContiguous(size_t n) {
        if (!_tail->canFit(n)) {
            allocateNextChunk(std::max(n, ChunkSize));
        }
    }

    // Commits n contiguous slots and returns the first.
    Slot* reserveAndCommit(size_t n) {
        reserveContiguous(n);
        Slot* start = _tail->freeSlot();
        _tail->used += n;
        return start;
    }

    // Appends a chunk of exactly n slots and makes it the tail.
    void allocateNextChunk(size_t n) {
        auto* chunk = new Chunk(n);
        _tail->next = chunk;
        _tail = chunk;
    }

    // Back to one empty chunk of ChunkSize slots (the first chunk is kept, the others freed).
    void clear() {
        freeChunksAfter(_head);
        if constexpr (Fill == ChunkFill::Zeroed) {
            std::memset(static_cast<void*>(_head->slots.get()), 0, _head->used * sizeof(Slot));
        }
        _head->used = 0;
        _tail = _head;
    }

    // The tail's next free slot (where the next slot taken will be).
    Slot* nextPtr() const { return _tail->freeSlot(); }

    const Chunk* getHead() const { return _head; }
    const Chunk* getTail() const { return _tail; }

protected:
    Chunk& tail() { return *_tail; }

private:
    // Frees every chunk after `last` (every chunk when `last` is null), without recursion.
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
