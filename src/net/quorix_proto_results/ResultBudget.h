#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace net::proto {

// The bytes one query's result will hold, counted as it is decoded, against an optional limit.
// Everything that makes the result grow is charged before it is allocated, so a result that
// would outgrow the limit fails (QuorixException of kind ResultTooLarge) before the memory is
// taken, however few bytes on the wire ask for it.
class ResultBudget {
public:
    ResultBudget() = default;
    explicit ResultBudget(std::optional<uint64_t> limit) : _limit(limit) {}

    // Counts `bytes` more; throws, counting nothing, when the total would exceed the limit.
    void charge(uint64_t bytes) {
        requireRoom(bytes);
        _used += bytes;
    }

    // Throws when `bytes` more would exceed the limit; counts nothing (for memory that is held
    // only until it is charged where it is decoded).
    void requireRoom(uint64_t bytes) const {
        if (!hasRoom(bytes)) {
            throwTooLarge(bytes);
        }
    }
    // Whether `bytes` more stay within the limit.
    bool hasRoom(uint64_t bytes) const { return !_limit || bytes <= *_limit - _used; }

    // Counts from zero again, for a reader that holds one dataframe at a time and has let go
    // of everything counted so far.
    void startOver() { _used = 0; }

    uint64_t used() const { return _used; }
    std::optional<uint64_t> limit() const { return _limit; }

private:
    [[noreturn]] void throwTooLarge(uint64_t bytes) const;

    std::optional<uint64_t> _limit;
    uint64_t _used {0};  // never above the limit
};

}  // namespace net::proto
