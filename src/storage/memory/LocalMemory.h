#pragma once

#include <memory>

#include "storage/columns/ColumnClasses.h"
#include "storage/memory/ColumnAllocatorMap.h"
#include "storage/memory/MemoryPool.h"
#include "storage/memory/TypeValueMap.h"

namespace db {

// Registers the pool of one column class in an allocator map, under the class's kind id.
template <typename ColumnT, typename PoolT>
class RegisterColumnAllocator {
public:
    explicit RegisterColumnAllocator(ColumnAllocatorMap& map) : _map(map) {}

    void operator()(PoolT& pool) {
        _map.registerAllocator(ColumnT::KIND, std::make_unique<ColumnAllocator>(
                                                  [&pool]() -> Column* { return pool.alloc(); }));
    }

private:
    ColumnAllocatorMap& _map;
};

template <typename Classes>
struct PoolMapOf;
template <typename... ColumnTs>
struct PoolMapOf<TypeList<ColumnTs...>> {
    using type = TypeValueMap<TypeValueMapPair<ColumnTs, MemoryPool<ColumnTs>>...>;
};

// The column memory of one client: a pool per column class, the allocators by kind id, and a
// byte and view buffer for list values. Every column stays where it was built until the memory
// is destroyed or releaseAllColumns() is called. Blocks are reserved, not committed: a new
// LocalMemory costs little resident memory however many pools it holds.
class LocalMemory {
public:
    using Pools = PoolMapOf<AllColumnClasses>::type;

    LocalMemory();
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    // A new, empty column of class ColumnT.
    template <typename ColumnT>
    ColumnT* alloc() {
        return _pools.get<ColumnT>().alloc();
    }

    template <typename ColumnT>
    MemoryPool<ColumnT>& getPool() {
        return _pools.get<ColumnT>();
    }

    ColumnAllocatorMap& getAllocatorMap() { return _allocatorMap; }
    const ColumnAllocatorMap& getAllocatorMap() const { return _allocatorMap; }

    // Destroys every column handed out so far (with their element storage); the pools keep their
    // blocks and hand the same room out again. Every column pointer taken from this memory
    // becomes invalid, so only call it when no dataframe refers to any of them.
    void releaseAllColumns();

private:
    Pools _pools;
    ColumnAllocatorMap _allocatorMap;
};

}  // namespace db
