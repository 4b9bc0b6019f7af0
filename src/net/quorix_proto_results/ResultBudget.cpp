#include "net/quorix_proto_results/ResultBudget.h"

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace net::proto {

void ResultBudget::throwTooLarge(uint64_t bytes, uint64_t used) const {
    // Saturated: a count a response announces may be far beyond anything a result can hold.
    const uint64_t wanted =
        bytes > std::numeric_limits<uint64_t>::max() - used ? std::numeric_limits<uint64_t>::max()
                                                            : used + bytes;
    throw QuorixException(
        fmt::format("Result too large: {} bytes would exceed the limit of {} bytes set by "
                    "set_max_result_bytes()",
                    wanted, *_limit),
        ErrorKind::ResultTooLarge);
}

}  // namespace net::proto
