#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "storage/dataframe/ColumnTag.h"
#include "storage/dataframe/NamedColumn.h"

namespace db {

// Hands out column tags, keeps the column names by tag and owns the named columns of one query.
// Names are views: whoever gives a name keeps its text alive as long as the manager.
class DataframeManager {
public:
    DataframeManager() = default;
    ~DataframeManager();
    DataframeManager(const DataframeManager&) = delete;
    DataframeManager& operator=(const DataframeManager&) = delete;

    // The next tag (0, 1, 2, ...).
    ColumnTag allocTag() { return ColumnTag {_nextTag++}; }

    // Takes ownership of `column` (called by NamedColumn::create).
    void addColumn(NamedColumn* column);

    // The name of `tag`, or the empty name.
    std::string_view getName(ColumnTag tag) const;
    // Makes `name` the name of `tag`, extending the names with empty ones as needed.
    void setName(ColumnTag tag, std::string_view name);

    size_t getNameCount() const { return _names.size(); }
    size_t getNamedColumnCount() const { return _namedColumns.size(); }

private:
    uint32_t _nextTag {0};
    std::vector<std::string_view> _names;
    std::string_view _emptyName;
    std::vector<std::unique_ptr<NamedColumn>> _namedColumns;
};

}  // namespace db
