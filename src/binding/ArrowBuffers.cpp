/*
 * Reports a list item count beyond Arrow's int32 offsets as a QuorixException worded by what was
 * counted.
 */
#include "binding/ArrowBuffers.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace pybindings::arrow {

void throwTooManyListItems(size_t count, ListItems what) {
    switch (what) {
        case ListItems::Items:
            throw QuorixException(fmt::format(
                "A list column holds {} items in one dataframe, more than an Arrow list can",
                count));
        case ListItems::Entities:
            throw QuorixException(fmt::format(
                "An entity-list column holds {} entities in one dataframe, more than an Arrow "
                "list can",
                count));
        // Leaves the switch so that the throw below serves this case, and also a value outside the
        // enumerators: a [[noreturn]] function must not reach its end.
        case ListItems::ItemsAtDepth:
            break;
    }
    throw QuorixException(fmt::format(
        "A list column holds {} items at one depth of one dataframe, more than an Arrow list can",
        count));
}

}  // namespace pybindings::arrow
