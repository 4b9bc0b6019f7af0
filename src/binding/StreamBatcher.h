#pragma once

// The batches of a query_stream(), one per dataframe as it is read.

#include <cstdint>
#include <memory>

#include "binding/ArrowArray.h"
#include "binding/BatchSetBuilder.h"

namespace db {
class Dataframe;
}

namespace pybindings::arrow {

// The batches of a stream, made one at a time as its dataframes arrive, all of the schema its
// first dataframe fixes (embeddings as list<float32>, list values of the first dataframe's
// types; strings widen to large_utf8 when the first batch has it). One builder, whose column
// plan the first dataframe fixes, makes every batch; it keeps none of them.
class StreamBatcher {
public:
    StreamBatcher();

    // The batch of `dataframe`, taking the storage of its numeric columns. Throws
    // QuorixException naming the column when a later dataframe does not fit the schema.
    // Columns the decoder wrote columnar come in `columnar`, as for BatchSetBuilder::add().
    std::shared_ptr<const Array> batch(const db::Dataframe* dataframe,
                                       net::proto::ColumnarColumns columnar = {});
    // The schema of the stream (the first batch's type, without its data), once batch() has
    // made the first batch.
    const std::shared_ptr<const Array>& schema() const { return _schema; }
    // As BatchSetBuilder::setCharge, for every batch.
    void setCharge(BatchSetBuilder::Charge charge) { _builder.setCharge(std::move(charge)); }
    // As BatchSetBuilder::setMixedLists, for every batch.
    void setMixedLists(MixedLists mixed) { _builder.setMixedLists(mixed); }

private:
    BatchSetBuilder _builder;
    std::shared_ptr<const Array> _schema;
};

}  // namespace pybindings::arrow
