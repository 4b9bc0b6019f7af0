#pragma once

// What the columnar builders of the families (arrowOfColumnar) share: the array of a column
// whose rows the decoder wrote columnar takes its buffers over, never copying them.

#include "binding/ArrowArray.h"
#include "net/quorix_proto_results/ColumnarRows.h"

namespace pybindings::arrow {

// Hands the decoder's validity bitmap of `column` over as the array's validity (its words hold
// Arrow's bit order on this little-endian machine), or none when every row is present.
void addColumnarValidity(Array& array, net::proto::ColumnarColumn& column);

}  // namespace pybindings::arrow
