#pragma once

// Schema unification: the batches of one result given one schema, and a stream's later batches
// fitted to the schema its first batch fixed.

#include <memory>
#include <vector>

#include "binding/ArrowArray.h"

namespace pybindings::arrow {

// Gives each column of `batches` (struct arrays of the same columns) one type: strings become
// large_utf8 in every batch when one batch needs it; with `fixedSizeLists`, embeddings become
// fixed_size_list<float32> where every row of every batch has one length (the one place that
// decides it, from what the builders noted: Array::uniformWidth).
void unifyColumns(std::vector<std::shared_ptr<Array>>& batches, bool fixedSizeLists);

// `made` (a later batch of a stream) in the schema of `first`: utf8 columns widened where the
// first batch has large_utf8. Throws QuorixException naming the column when it cannot fit.
std::shared_ptr<const Array> fitToSchema(const std::shared_ptr<const Array>& made,
                                         const Array& first);

// The type of `array` without its data: the same fields all the way down (formats, names,
// metadata, flags, children, dictionaries), no rows and no buffers. What a schema is read from
// and later batches are fitted to, for as long as a stream lasts, while its first batch's
// memory goes with the consumer.
std::shared_ptr<const Array> typeOnly(const Array& array);

}  // namespace pybindings::arrow
