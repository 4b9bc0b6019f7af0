#pragma once

// The columnar builders of the Arrow exporter: the array of a column whose rows the decoder
// wrote columnar, its buffers moved into the array, never copied.

#include <memory>

#include "binding/ArrowArray.h"
#include "binding/ColumnFamilies.h"
#include "net/quorix_proto_decoder/ColumnarRows.h"

namespace pybindings::arrow {

// The array of `column` (of family String, Int64, UInt64, Double, EntityList or Embedding),
// taking its buffers over. Throws QuorixException when its lists hold more items than Arrow's
// int32 offsets can pass.
std::shared_ptr<Array> columnarArray(net::proto::ColumnarColumn& column, Family family);

}  // namespace pybindings::arrow
