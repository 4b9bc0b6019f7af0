#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "storage/dataframe/NamedColumn.h"

namespace db {

// A table: named columns in the order they were added, also found by tag. Neither the named
// columns nor their columns are owned.
class Dataframe {
public:
    Dataframe() = default;
    Dataframe(const Dataframe&) = delete;
    Dataframe& operator=(const Dataframe&) = delete;

    // The number of columns.
    size_t size() const { return _columns.size(); }

    const std::vector<NamedColumn*>& getColumns() const { return _columns; }
    // The named column with tag `tag`, or null.
    NamedColumn* getColumnByTag(ColumnTag tag) const {
        return tag.getValue() < _tagIndex.size() ? _tagIndex[tag.getValue()] : nullptr;
    }

    void addColumn(NamedColumn* column);

    // Empties every column; the columns stay, ready for the next dataframe's rows.
    void clear();

    // The longest column's size (a const column counts 0 or 1); 0 without columns.
    size_t getLogicalRowCount() const;

    // Same number of columns and, position by position, the same kind ids.
    bool hasSameShape(const Dataframe* other) const;

    // Every column that is not a const column has the same size.
    bool isRectangular() const;

    // Appends other's rows below this dataframe's rows, column by column; every destination
    // column must be a vector of the source column's element type.
    void append(const Dataframe* other);

    // Column i assigns other's column i, for the columns both have.
    void copyFrom(const Dataframe* other);
    void copyFromLine(const Dataframe* other, size_t startLine, size_t count);

    // A debug table: a header line, then the columns' dump lines side by side.
    void dump(std::ostream& out) const;

private:
    std::vector<NamedColumn*> _columns;
    std::vector<NamedColumn*> _tagIndex;
};

}  // namespace db
