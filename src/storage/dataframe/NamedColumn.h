#pragma once

#include <string_view>

#include "storage/dataframe/ColumnTag.h"

namespace db {

class Column;
class DataframeManager;

// A column bound to a tag and, through the tag, to a name kept by its manager. Neither the
// manager nor the column is owned; the manager owns the named column.
class NamedColumn {
public:
    // Creates a named column and hands it to `manager`, which owns it from then on.
    static NamedColumn* create(DataframeManager* manager, Column* column, ColumnTag tag);

    NamedColumn(const NamedColumn&) = delete;
    NamedColumn& operator=(const NamedColumn&) = delete;

    // The manager's name for this tag, or the empty name when it has none.
    std::string_view getName() const;
    // Stores the view (not a copy of the text) as this tag's name.
    void rename(std::string_view name);

    Column* getColumn() const { return _column; }
    ColumnTag getTag() const { return _tag; }

private:
    NamedColumn(DataframeManager* manager, ColumnTag tag, Column* column)
        : _manager(manager), _tag(tag), _column(column) {}
    friend class DataframeManager;

    DataframeManager* _manager;
    ColumnTag _tag;
    Column* _column;
};

}  // namespace db
