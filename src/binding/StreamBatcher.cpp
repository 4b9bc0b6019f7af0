/*
 * Makes one batch per call with the shared builder; the first call fixes the schema that later
 * batches are fitted to.
 */
#include "binding/StreamBatcher.h"

#include "binding/SchemaUnification.h"

namespace pybindings::arrow {

StreamBatcher::StreamBatcher() { _builder.forStream(); }

std::shared_ptr<const Array> StreamBatcher::batch(const db::Dataframe* dataframe,
                                                  net::proto::ColumnarColumns columnar) {
    const int64_t rowsBefore = _builder.rows();
    std::shared_ptr<const Array> made;
    try {
        _builder.add(dataframe, std::move(columnar));
        made = _builder.takeBatch();
    } catch (...) {
        // Needs the row count read before add(), because either call above may throw.
        _builder.discardBatches(rowsBefore);
        throw;
    }
    if (!_schema) {
        _schema = typeOnly(*made);
        return made;
    }
    return fitToSchema(made, *_schema);
}

}  // namespace pybindings::arrow
