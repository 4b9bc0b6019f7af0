/*
 * Reads and writes names through the manager by tag, so columns with the same manager and tag
 * share one name.
 */
#include "storage/dataframe/NamedColumn.h"

#include "storage/dataframe/DataframeManager.h"

namespace db {

NamedColumn* NamedColumn::create(DataframeManager* manager, Column* column, ColumnTag tag) {
    auto* named = new NamedColumn(manager, tag, column);
    manager->addColumn(named);
    return named;
}

std::string_view NamedColumn::getName() const { return _manager->getName(_tag); }

void NamedColumn::rename(std::string_view name) { _manager->setName(_tag, name); }

}  // namespace db
