#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace net::proto {

// The bytes one query's result will hold, counted as it is decoded, against an optional limit.
// Everything that makes the result grow is charged before it is allocated, so a result that
// would outgrow the limit fails (QuorixException of kind ResultTooLarge) before the memory is
// taken, however few bytes on the wire ask for it.
// One limit for the results of several queries that make up one result together (a read split
// into queries that run at once over several connections): each query's budget charges it, from
// any thread, and what they hold in all stays within it.
class SharedResultLimit {
public:
    explicit SharedResultLimit(uint64_t limit) : _limit(limit) {}

    uint64_t limit() const { return _limit; }
    uint64_t used() const { return _used.load(std::memory_order_relaxed); }

    // Counts `bytes` more and returns true; or returns false, counting nothing, when the total
    // would exceed the limit, with `usedNow` the total it would have been added to.
    bool tryCharge(uint64_t bytes, uint64_t& usedNow) {
        usedNow = _used.load(std::memory_order_relaxed);
        do {
            if (bytes > _limit - usedNow) {
                return false;
            }
        } while (!_used.compare_exchange_weak(usedNow, usedNow + bytes,
                                              std::memory_order_relaxed));
        return true;
    }

private:
    const uint64_t _limit;
    std::atomic<uint64_t> _used {0};  // never above the limit
};

class ResultBudget {
public:
    ResultBudget() = default;
    explicit ResultBudget(std::optional<uint64_t> limit) : _limit(limit) {}
    // A budget that counts against `shared`, with the queries that share it.
    explicit ResultBudget(std::shared_ptr<SharedResultLimit> shared)
        : _limit(shared->limit()), _shared(std::move(shared)) {}

    // Counts `bytes` more; throws, counting nothing, when the total would exceed the limit.
    void charge(uint64_t bytes) {
        if (_shared) [[unlikely]] {
            chargeShared(bytes);
            return;
        }
        requireRoom(bytes);
        _used += bytes;
    }

    // Throws when `bytes` more would exceed the limit; counts nothing (for memory that is held
    // only until it is charged where it is decoded).
    void requireRoom(uint64_t bytes) const {
        if (!hasRoom(bytes)) {
            throwTooLarge(bytes, usedInAll());
        }
    }
    // Whether `bytes` more stay within the limit.
    // (With a shared limit, what the other queries charge meanwhile may still refuse a charge
    // of them.)
    bool hasRoom(uint64_t bytes) const { return !_limit || bytes <= *_limit - usedInAll(); }

    // Counts from zero again, for a reader that holds one dataframe at a time and has let go
    // of everything counted so far.
    // (Not for a shared limit, which the other queries still count on.)
    void startOver() { _used = 0; }

    uint64_t used() const { return _used; }
    std::optional<uint64_t> limit() const { return _limit; }

private:
    // What counts against the limit: this budget's bytes, or all that share its limit.
    uint64_t usedInAll() const { return _shared ? _shared->used() : _used; }
    void chargeShared(uint64_t bytes) {
        uint64_t used = 0;
        if (!_shared->tryCharge(bytes, used)) {
            throwTooLarge(bytes, used);
        }
        _used += bytes;
    }
    [[noreturn]] void throwTooLarge(uint64_t bytes, uint64_t used) const;

    std::optional<uint64_t> _limit;
    uint64_t _used {0};  // never above the limit (this budget's own share, when shared)
    std::shared_ptr<SharedResultLimit> _shared;
};

}  // namespace net::proto
