/*
 * Raises the FatalException for a tag byte outside the known element tags.
 */
#include "storage/columns/ListView.h"

#include "common/QuorixException.h"

namespace db {

void throwUnknownListBufferTypeTag() { throw FatalException("Unknown ListBufferTypeTag."); }

}  // namespace db
