#pragma once

#include <string_view>

// The two errors every dispatch on a column's kind id can raise (both FatalException).

// The dispatch knows the container kind but has no operation for this column's combination of
// container and internal kind.
[[noreturn]] void throwUnsupportedColumnOperation(std::string_view columnTypeName);

// The container kind (high byte of the kind id) is none the dispatch knows.
[[noreturn]] void throwUnknownContainerKind();
