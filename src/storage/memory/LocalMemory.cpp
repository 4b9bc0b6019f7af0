/*
 * Applies one functor to each pool in turn, to register its allocator or to destroy its columns.
 */
#include "storage/memory/LocalMemory.h"

namespace db {

namespace {

template <typename ColumnT, typename PoolT>
class ResetPool {
public:
    ResetPool() = default;
    void operator()(PoolT& pool) { pool.reset(); }
};

}  // namespace

LocalMemory::LocalMemory() { _pools.transform<RegisterColumnAllocator>(_allocatorMap); }

void LocalMemory::releaseAllColumns() { _pools.transform<ResetPool>(); }

}  // namespace db
