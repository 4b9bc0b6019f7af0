#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "storage/memory/ColumnAllocator.h"

namespace db {

// The column allocators by kind id, for code that knows a column class only at run time.
class ColumnAllocatorMap {
public:
    ColumnAllocatorMap() = default;
    ColumnAllocatorMap(const ColumnAllocatorMap&) = delete;
    ColumnAllocatorMap& operator=(const ColumnAllocatorMap&) = delete;

    // Takes ownership of `allocator` and makes it the one for `kindId`, replacing any earlier one.
    void registerAllocator(uint16_t kindId, std::unique_ptr<ColumnAllocator> allocator);

    // The allocator of `kindId`; std::out_of_range when there is none.
    ColumnAllocator& get(uint16_t kindId) const { return *_index.at(kindId); }

    // Kind ids with an allocator.
    size_t size() const { return _index.size(); }

private:
    std::vector<std::unique_ptr<ColumnAllocator>> _allocators;
    std::unordered_map<uint16_t, ColumnAllocator*> _index;
};

}  // namespace db
