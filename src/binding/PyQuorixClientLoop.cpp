// The methods of PyQuorixClient behind the asyncio client's queries: the request sent at once,
// the response taken in while the event loop waits for the socket, then decoded.
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "binding/PyQuorixClient.h"
#include "binding/families/PyObjects.h"

namespace pybindings {

namespace nb = nanobind;

namespace {

// Turns an absolute steady-clock deadline into the seconds left from now, so the caller can hand
// it to a timer of its own. No deadline stays nullopt, meaning no bound. A deadline already past
// is clamped: one 0.25 s ahead gives about 0.25, one 0.04 s behind gives 0.0 rather than a
// negative wait.
std::optional<double> secondsUntil(
    const std::optional<std::chrono::steady_clock::time_point>& end) {
    if (!end) {
        return std::nullopt;
    }
    const auto left = *end - std::chrono::steady_clock::now();
    return std::max(0.0, std::chrono::duration<double>(left).count());
}

}  // namespace

std::tuple<int, std::optional<double>> PyQuorixClient::startQuery(const std::string& cypher) {
    // Held for this step only, not until the response is decoded. Declared outside the block
    // below, it is released after the GIL is back.
    const CallLock lock(*this, "a query");
    bool sent = false;
    {
        const nb::gil_scoped_release withoutGil;
        sent = _client->startQuery(cypher);
    }
    if (!sent) {
        return {-1, std::nullopt};
    }
    // Read while the call lock is still held, so both values belong to the request just sent.
    return {_client->socketDescriptor(), secondsUntil(_client->firstWaitEnd())};
}

std::tuple<int, size_t, int, bool, std::optional<double>> PyQuorixClient::readAvailable(
    size_t limit) {
    const CallLock lock(*this, "a query");
    net::proto::PendingResponse::Progress progress;
    {
        const nb::gil_scoped_release withoutGil;
        progress = _client->readAvailable(limit);
    }
    const std::optional<double> seconds = secondsUntil(progress.waitEnd);
    // Completion wins: with both complete and handOn set the state is 1, and 2 is reported only
    // while more is still to come.
    const int state = progress.complete ? 1 : progress.handOn ? 2 : 0;
    return {state, progress.bytes, _client->socketDescriptor(), progress.waitFor == POLLOUT,
            seconds};
}

nb::dict PyQuorixClient::finishQuery(bool handOver, nb::object progress,
                                     double progressInterval) {
    const CallLock lock(*this, "a query");
    // Declared after the lock, so it is destroyed before the call is released; it stays empty
    // unless handOver is set.
    std::optional<py::HandingGilOver> handing;
    if (handOver) {
        handing.emplace();
    }
    return rowsResult(
        [&](net::proto::ResultBudget& budget,
            const net::proto::QuorixClient::ColumnarDataframeHandler& each,
            const std::function<void(const net::proto::QueryResult&)>& end,
            net::proto::ColumnarOutput which) {
            return _client->finishColumnarQuery(budget, each, end, which);
        },
        std::move(progress), progressInterval);
}

nb::tuple PyQuorixClient::finishQueryArrow(const std::string& mixedLists, nb::object progress,
                                           double progressInterval) {
    // Resolved before the lock is taken, so if this throws, the pending response has not been
    // touched.
    const arrow::MixedLists mixed = arrow::mixedListsNamed(mixedLists);
    const CallLock lock(*this, "a query");
    // The budget comes from this client's own limit, through a callback that reads it when called.
    return arrowResult(
        mixed,
        [&](net::proto::ResultBudget& budget,
            const net::proto::QuorixClient::ColumnarDataframeHandler& each,
            const std::function<void(const net::proto::QueryResult&)>& end,
            net::proto::ColumnarOutput which) {
            return _client->finishColumnarQuery(budget, each, end, which);
        },
        [this] { return net::proto::ResultBudget(_client->getMaxResultBytes()); },
        std::move(progress), progressInterval);
}

}  // namespace pybindings
