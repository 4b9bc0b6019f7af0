// The query driver for a caller that makes the waits itself, on its event loop: the request is
// sent at once, the response taken in without waiting, then decoded as a blocking query's.
#include <exception>

#include "common/Assert.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "net/quorix_proto_client/ResponseDriver.h"

namespace net::proto {

namespace {

constexpr const char* SOURCE = "net/quorix_proto_client/QuorixClient";

}  // namespace

void QuorixClient::endPending() {
    if (_pending) {
        _pending.reset();
        _connection.holdCancellable(false);
        _connection.clearDeadline();
    }
}

bool QuorixClient::startQuery(const std::string& query) {
    requireWireSizes(query);
    endPending();
    _query.reset();
    _connection.resetTransferred();
    return closingOnFailure([&] {
        if (_connection.requireQuiet()) {
            return false;  // nothing sent: the caller's blocking query reconnects first
        }
        _pending = std::make_unique<PendingResponse>(_connection, HttpResponseReader::HEAD_CAPACITY,
                                                     _inBuf.capacity());
        _connection.holdCancellable(true);
        _connection.startDeadline();
        sendRequest(query);
        return true;
    });
}

PendingResponse::Progress QuorixClient::readAvailable(size_t limit) {
    constexpr CheckSite noQuery {SOURCE, 455};
    vexAssert(_pending != nullptr, noQuery, "readAvailable() without a query");
    return closingOnFailure([&] { return _pending->readAvailable(limit); });
}

QueryResult QuorixClient::finishColumnarQuery(
    ResultBudget& budget, const ColumnarDataframeHandler& onDataframe,
    const std::function<void(const QueryResult&)>& onResponseEnd, ColumnarOutput which) {
    constexpr CheckSite noQuery {SOURCE, 456};
    vexAssert(_pending != nullptr, noQuery, "finishColumnarQuery() without a query");
    // Still cancellable since startQuery() (a cancellation requested while the query changed
    // hands is kept for the waits below), and within the deadline that startQuery() began.
    return closingOnFailure([&] {
        receiveResponseHead(_reader, *_pending);
        _query.reset(new ResponseDriver(_reader, *_pending,
                                        {_mem, &_inBuf, &_floatBuffer, &_charBuffer, &_listBuffer},
                                        budget, false, &_betweenMessages));
        _query->decoding().setColumnarOutput(which);
        while (const db::Dataframe* dataframe = _query->nextDataframe()) {
            onDataframe(dataframe, _query->decoding().columnarColumns());
        }
        if (onResponseEnd) {
            onResponseEnd(_query->decoding().outcome());
        }
        QueryResult outcome = finishQuery();
        endPending();
        return outcome;
    });
}

}  // namespace net::proto
