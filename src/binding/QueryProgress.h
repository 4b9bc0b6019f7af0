#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <nanobind/nanobind.h>

namespace net::proto {
class QuorixClient;
}

namespace pybindings {

// A query's progress, told to a Python callable as (bytes_read, rows, dataframes, elapsed):
// the bytes of the response received so far, the rows and dataframes of the dataframes
// completed so far, and the seconds since the query started (steady clock). The reading
// thread calls tick() between messages, without the GIL; it calls the callable (taking the
// GIL) once `interval` seconds have passed since the start or the last call, so a fast
// response costs one clock reading per message. finish() makes the last call, with the final
// figures, whatever the interval. An exception the callable raises propagates from tick() or
// finish() as nanobind::python_error.
//
// Made, and destroyed, with the GIL held. Without a callable (None) it reports nothing.
class QueryProgress {
public:
    using Clock = std::chrono::steady_clock;

    QueryProgress(nanobind::object callback, double intervalSeconds,
                  const net::proto::QuorixClient& client);

    bool active() const { return _callback.is_valid() && !_callback.is_none(); }

    // Whether the calls may be made: a reader that came in without the GIL (an Arrow consumer
    // reading on a thread of its own) is not a Python caller, and gets none.
    void setCallsAllowed(bool allowed) { _callsAllowed = allowed; }

    void addDataframe(size_t rows) {
        _rows += rows;
        ++_dataframes;
    }
    // Between messages, without the GIL.
    void tick();
    // The last call, without the GIL (for a caller that holds it, finishHoldingGil()).
    void finish();
    void finishHoldingGil();

    // Drops the callable; with the GIL held unless `interpreterGone`.
    void release(bool interpreterGone);

private:
    void call(Clock::time_point now);
    nanobind::object arguments(Clock::time_point now) const;

    nanobind::object _callback;
    Clock::duration _interval;
    const net::proto::QuorixClient& _client;
    uint64_t _bytesAtStart;
    Clock::time_point _start;
    Clock::time_point _lastCall;
    uint64_t _rows {0};
    uint64_t _dataframes {0};
    bool _callsAllowed {true};
};

}  // namespace pybindings
