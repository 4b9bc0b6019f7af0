#pragma once

#include <cstddef>

#include "common/Assert.h"
#include "storage/columns/ChunkChain.h"
#include "storage/columns/ListView.h"

namespace db {

// Byte storage of list elements (a tag byte, then the value), chunks of at least ChunkSize
// bytes; a pointer to an element stays valid until clear() or destruction.
template <size_t ChunkSize = 4096>
class ListByteBuffer : public ChunkChain<std::byte, ChunkSize, ChunkFill::Uninitialised> {
public:
    static constexpr size_t _tagSize = 1;

    // Writes one element (tag byte, then the value) at the tail's free space and returns its
    // view. The caller has reserved the room first (reserveContiguous).
    template <typename T>
    ListElementView write(ListBufferTypeTag tag, const T& value) {
        using Codec = ListValueCodec<T>;
        constexpr size_t elementSize = _tagSize + Codec::VALUE_SIZE;
        constexpr CheckSite roomSite {"storage/columns/ListByteBuffer", 24};
        auto& tail = this->tail();
        vexAssert(tail.canFit(elementSize), roomSite,
                  "ListByteBuffer::write: {} bytes written without reserved room", elementSize);
        std::byte* start = tail.freeSlot();
        *start = static_cast<std::byte>(tag);
        Codec::store(start + _tagSize, value);
        tail.used += elementSize;
        return ListElementView {start};
    }
};

}  // namespace db
