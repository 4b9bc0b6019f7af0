#include "binding/StreamBatcher.h"

#include "binding/ArrowLists.h"
#include "binding/SchemaUnification.h"

namespace pybindings::arrow {

std::shared_ptr<const Array> StreamBatcher::batch(const db::Dataframe* dataframe,
                                                  net::proto::ColumnarColumns columnar) {
    BatchSetBuilder builder;
    builder.fixSchemaForStream(_shapes);
    builder.setCharge(_charge);
    builder.setMixedLists(_mixedLists);
    builder.setFirstRow(_rows);
    builder.add(dataframe, std::move(columnar));
    const std::shared_ptr<BatchSet> set = builder.finish(0.0f);
    std::shared_ptr<const Array> made = set->batches.front();
    _rows += made->length;
    if (!_schema) {
        _schema = typeOnly(*made);
        _shapes = builder.listShapes();
        return made;
    }
    return fitToSchema(made, *_schema);
}

}  // namespace pybindings::arrow
