#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "storage/memory/BlockMemory.h"

namespace db {

// A pool of objects of one column class, handed out from blocks of 8 MiB. A block's object array
// never grows or moves, so an object keeps its address until the pool is destroyed (or reset).
// Block memory is reserved from the kernel and committed page by page as objects are built in
// it: a pool that hands out nothing costs no resident memory.
template <typename ColumnT>
class MemoryPool {
public:
    static constexpr size_t BLOCK_BYTES = 8 * 1024 * 1024;
    static constexpr size_t OBJECTS_PER_BLOCK = BLOCK_BYTES / sizeof(ColumnT);
    static_assert(OBJECTS_PER_BLOCK > 0);

    class Block {
    public:
        Block() : _objects(static_cast<ColumnT*>(reserveBlockMemory(objectBytes()))) {}
        ~Block() {
            destroyObjects();
            releaseBlockMemory(_objects, objectBytes());
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        bool isFull() const { return _count == OBJECTS_PER_BLOCK; }
        ColumnT* construct() {
            ColumnT* object = ::new (static_cast<void*>(_objects + _count)) ColumnT();
            ++_count;
            return object;
        }
        // Destroys every object; the block can hand out its room again.
        void destroyObjects() {
            for (size_t i = 0; i < _count; ++i) {
                _objects[i].~ColumnT();
            }
            _count = 0;
        }

        const ColumnT* begin() const { return _objects; }
        size_t getCount() const { return _count; }
        const Block* getNext() const { return _next; }

    private:
        friend class MemoryPool;
        static constexpr size_t objectBytes() { return OBJECTS_PER_BLOCK * sizeof(ColumnT); }

        ColumnT* _objects;
        size_t _count {0};
        Block* _next {nullptr};
    };

    MemoryPool() : _first(new Block()), _last(_first), _current(_first) {}
    ~MemoryPool() {
        Block* block = _first;
        while (block) {
            Block* next = block->_next;
            delete block;
            block = next;
        }
    }
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A new default-constructed column: the next free place of the current block, moving on to
    // the next block (appending one if there is none) when the current one is full.
    ColumnT* alloc() {
        if (_current->isFull()) {
            if (!_current->_next) {
                allocBlock();
            }
            _current = _current->_next;
        }
        return _current->construct();
    }

    // Appends an empty block after the last block. The current block does not change.
    void allocBlock() {
        auto* block = new Block();
        _last->_next = block;
        _last = block;
    }

    // Destroys every column handed out so far and starts again at the first block. The blocks
    // are kept for reuse. Every pointer to a column of this pool becomes invalid.
    void reset() {
        for (Block* block = _first; block; block = block->_next) {
            block->destroyObjects();
        }
        _current = _first;
    }

    const Block* getFirstBlock() const { return _first; }
    const Block* getCurrentBlock() const { return _current; }
    size_t getBlockCount() const {
        size_t count = 0;
        for (const Block* block = _first; block; block = block->_next) {
            ++count;
        }
        return count;
    }

private:
    Block* _first;
    Block* _last;
    Block* _current;
};

}  // namespace db
