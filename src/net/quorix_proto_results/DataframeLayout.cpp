/*
 * Reduces a dataframe to one row count in a single pass over its columns: vectors must agree on a
 * length, and constants matter only when there is no vector.
 */
#include "net/quorix_proto_results/DataframeLayout.h"

#include "common/PrintableText.h"
#include "storage/columns/Column.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

namespace net::proto {

size_t dataframeRows(const db::Dataframe& dataframe, const ColumnarColumns& columnar) {
    std::optional<size_t> vectorRows;
    bool constantSet = false;
    const auto& columns = dataframe.getColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const db::Column* column = columns[i]->getColumn();
        if (column->getContainerKind() != db::ContainerKind::Vector) {
            constantSet = constantSet || column->size() > 0;
            continue;
        }
        // The bounds check lets the default empty list mean that no column was decoded columnar.
        const bool isColumnar = i < columnar.size() && columnar[i].has_value();
        const size_t rows = isColumnar ? columnar[i]->rows : column->size();
        if (vectorRows && *vectorRows != rows) {
            const std::string_view name = columns[i]->getName();
            // An unnamed column is shown by its tag, so tag value 7 reads as $7.
            const std::string shown = name.empty()
                                          ? fmt::format("${}", columns[i]->getTag().getValue())
                                          : printableText(name);
            throw QuorixException(fmt::format(
                "Column '{}' of a result dataframe has {} rows where the columns before it have "
                "{}: a record batch needs columns of one length",
                shown, rows, *vectorRows));
        }
        vectorRows = rows;
    }
    // A vector of zero rows still sets vectorRows, so an empty vector beside a filled constant
    // gives 0, not 1.
    return vectorRows.value_or(constantSet ? 1 : 0);
}

}  // namespace net::proto
