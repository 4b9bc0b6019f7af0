/*
 * Owns allocators in a vector and indexes them by kind, so a replaced allocator stays alive for
 * references already taken.
 */
#include "storage/memory/ColumnAllocatorMap.h"

#include <utility>

namespace db {

void ColumnAllocatorMap::registerAllocator(uint16_t kindId,
                                           std::unique_ptr<ColumnAllocator> allocator) {
    // Read before the move empties `allocator`.
    ColumnAllocator* registered = allocator.get();
    _allocators.push_back(std::move(allocator));
    _index.insert_or_assign(kindId, registered);
}

}  // namespace db
