/*
 * Stores names in a vector indexed by tag value, so a tag beyond its end has no name yet and reads
 * as empty.
 */
#include "storage/dataframe/DataframeManager.h"

namespace db {

DataframeManager::~DataframeManager() = default;

void DataframeManager::addColumn(NamedColumn* column) {
    std::unique_ptr<NamedColumn> owned(column);
    _namedColumns.push_back(std::move(owned));
}

std::string_view DataframeManager::getName(ColumnTag tag) const {
    const uint32_t index = tag.getValue();
    return index < _names.size() ? _names[index] : _emptyName;
}

void DataframeManager::setName(ColumnTag tag, std::string_view name) {
    const size_t index = tag.getValue();
    // Tag 4 on an empty vector grows it to five entries.
    if (_names.size() < index + 1) {
        _names.resize(index + 1);
    }
    _names[index] = name;
}

}  // namespace db
