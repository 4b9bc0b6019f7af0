#pragma once

// Arrays exported through the Arrow C data interface: each exported structure shares the array
// it describes, which lives as long as any export of it.

#include <memory>
#include <string>

#include "binding/ArrowArray.h"
#include "binding/ArrowCAbi.h"

namespace pybindings::arrow {

// Exports the fields of `batch` (a struct array) as a schema with `metadata` into `out`.
void exportBatchSchema(const std::shared_ptr<const Array>& batch, const std::string& metadata,
                       ArrowSchema* out);
// Exports one batch into `out`.
void exportBatch(const std::shared_ptr<const Array>& batch, ArrowArray* out);

}  // namespace pybindings::arrow
