#pragma once

namespace db {

// Per-client column memory: one pool per column class. The pools themselves arrive with the
// column storage; until then a client's memory holds nothing.
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
};

}  // namespace db
