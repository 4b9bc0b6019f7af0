#pragma once

// What the arrays of a batch allocate, charged against the result limit before they are made
// (BatchSetBuilder::setCharge): each array's own bookkeeping; what its buffers hold is its
// family's to say (ARRAYS, copiedVectorBytes, repeatedConstantBytes in families/).

#include <cstdint>

#include "binding/ArrowBuffers.h"

namespace pybindings::arrow {

// What one array costs besides its buffers' contents: the Array itself and its shared_ptr
// block, its name and metadata, the vectors of its buffers and owners, and the block and header
// of each buffer's storage; each allocation with the allocator's own header and rounding.
constexpr uint64_t ALLOCATION_OVERHEAD = 16;
constexpr uint64_t ARRAY_BYTES = sizeof(Array) + 16 + 3 * ALLOCATION_OVERHEAD +  // array, block
                                 64 + 2 * ALLOCATION_OVERHEAD +                  // name, metadata
                                 3 * (sizeof(void*) + 2 * sizeof(void*)) +       // buffers, owners
                                 3 * (sizeof(Storage<char>) + 16 + ALLOCATION_OVERHEAD);

}  // namespace pybindings::arrow
