/*
 * Limits how often a Python callable hears of a query's progress and makes the calls. tick() and
 * finish() first test their conditions without the GIL, and take it only when a call is due. All
 * paths meet in call(), which records the time, builds the arguments and turns a Python exception
 * into a C++ one.
 */
#include "binding/QueryProgress.h"

#include <algorithm>
#include <utility>

#include "net/quorix_proto_client/QuorixClient.h"

namespace pybindings {

namespace nb = nanobind;

namespace {

// Seconds as a steady clock's duration holds them: zero or more (NaN is zero), and at most
// MAX_INTERVAL, which stands for "only the last call".
constexpr double MAX_INTERVAL = 1e9;

double boundedInterval(double seconds) {
    // NaN fails the comparison and becomes 0. The cap keeps the later cast in range: on a
    // nanosecond clock 1e9 seconds is 1e18 ticks, below the 64-bit limit of about 9.2e18.
    return seconds > 0 ? std::min(seconds, MAX_INTERVAL) : 0.0;
}

}  // namespace

QueryProgress::QueryProgress(nb::object callback, double intervalSeconds,
                             const net::proto::QuorixClient& client)
    : _callback(std::move(callback)),
      _interval(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(boundedInterval(intervalSeconds)))),
      _client(client),
      _bytesAtStart(client.bytesReceived()),
      _start(Clock::now()),
      _lastCall(_start) {}

void QueryProgress::tick() {
    if (!_callsAllowed || !active()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - _lastCall < _interval) {
        return;
    }
    const nb::gil_scoped_acquire withGil;
    call(now);
}

void QueryProgress::finish() {
    if (!_callsAllowed || !active()) {
        return;
    }
    const nb::gil_scoped_acquire withGil;
    call(Clock::now());
}

void QueryProgress::finishHoldingGil() {
    if (_callsAllowed && active()) {
        call(Clock::now());
    }
}

nb::object QueryProgress::arguments(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - _start).count();
    return nb::make_tuple(nb::int_(_client.bytesReceived() - _bytesAtStart), nb::int_(_rows),
                          nb::int_(_dataframes), nb::float_(elapsed));
}

void QueryProgress::call(Clock::time_point now) {
    // Set before the callable runs, so the time it takes counts towards the next interval.
    _lastCall = now;
    const nb::object args = arguments(now);
    // A raising callable leaves its exception set; python_error takes it over.
    PyObject* returned = PyObject_CallObject(_callback.ptr(), args.ptr());
    if (returned == nullptr) {
        throw nb::python_error();
    }
    Py_DECREF(returned);
}

void QueryProgress::release(bool interpreterGone) {
    // Without an interpreter the reference count must not be touched, so the reference is
    // abandoned rather than dropped.
    if (interpreterGone) {
        (void)_callback.release();
    } else {
        _callback.reset();
    }
}

}  // namespace pybindings
