#pragma once

#include <functional>
#include <utility>

#include "storage/columns/Column.h"

namespace db {

// Creates columns of one class: calling it returns a new column from that class's pool.
class ColumnAllocator {
public:
    explicit ColumnAllocator(std::function<Column*()> allocate) : _allocate(std::move(allocate)) {}

    Column* operator()() const { return _allocate(); }

private:
    std::function<Column*()> _allocate;
};

}  // namespace db
