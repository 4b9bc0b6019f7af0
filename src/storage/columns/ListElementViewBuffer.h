#pragma once

#include <cstddef>

#include "common/Assert.h"
#include "storage/columns/ChunkChain.h"
#include "storage/columns/ListView.h"

namespace db {

// The element slots of list values, chunks of at least ChunkSize zero-filled slots. The slots of
// one list are always contiguous in one chunk; no chunk moves.
template <size_t ChunkSize = 4096>
class ListElementViewBuffer : public ChunkChain<ListElementView, ChunkSize, ChunkFill::Zeroed> {
public:
    // Stores a view in the tail's next slot. The caller has reserved the room first.
    void write(ListElementView view) {
        constexpr CheckSite roomSite {"storage/columns/ListElementViewBuffer", 20};
        auto& tail = this->tail();
        vexAssert(tail.canFit(1), roomSite,
                  "ListElementViewBuffer::write: slot written without reserved room");
        *tail.freeSlot() = view;
        ++tail.used;
    }
};

}  // namespace db
