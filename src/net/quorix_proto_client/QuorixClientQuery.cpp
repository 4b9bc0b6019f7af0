// The query driver: one request, then the chunk stream of its response, message by message.
#include <optional>
#include <utility>

#include "common/Assert.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "net/quorix_proto_client/ResponseDriver.h"
#include "storage/dataframe/Dataframe.h"

namespace net::proto {

namespace {

constexpr const char* SOURCE = "net/quorix_proto_client/QuorixClient";

}  // namespace

// Both lengths may equal MAX_WIRE_SIZE; one byte more trips the assertion. It reads only the query
// text and _graphName, so it can run before any connection or query state is touched.
void QuorixClient::requireWireSizes(const std::string& query) const {
    constexpr CheckSite queryTooLong {SOURCE, 448};
    constexpr CheckSite graphNameTooLong {SOURCE, 449};
    vexAssert(query.length() <= MAX_WIRE_SIZE, queryTooLong,
              "Query length exceeds maximum wire size");
    vexAssert(_graphName.length() <= MAX_WIRE_SIZE, graphNameTooLong,
              "Graph name length exceeds maximum wire size");
}

// The returned reference points at the driver owned by _query, so it dies with the next reset of
// _query, be it in finishQuery(), abandonQuery() or another begin. It installs no cancellation or
// deadline guard itself; its callers run it inside queryStep().
ResponseDriver& QuorixClient::beginQueryLocked(const std::string& query, ResultBudget& budget,
                                               bool releaseValuesBetween) {
    requireWireSizes(query);

    // The previous driver goes first because the next one is built over the same _reader and
    // buffers.
    _query.reset();
    _connection.resetTransferred();
    if (_connection.requireQuiet()) {
        // The server closed the idle connection (its keep-alive ran out, it restarted): nothing
        // of this query has been sent yet, so it goes on a new connection with the same
        // settings. Once a request byte is written nothing is ever sent again.
        disconnect();
        _connection.open();
    }
    sendRequest(query);
    // The response head is taken in before the driver exists, so if this throws, _query is still
    // null.
    receiveResponseHead(_reader, _connection);

    _query.reset(new ResponseDriver(_reader, _connection,
                                    {_mem, &_inBuf, &_floatBuffer, &_charBuffer, &_listBuffer},
                                    budget, releaseValuesBetween, &_betweenMessages));
    return *_query;
}

// False means the connection is closed, either before the call or by it; nothing is reopened here,
// as beginQueryLocked() would do. A query read to its end but not yet collected by finishQuery()
// passes the assertion.
bool QuorixClient::idleConnectionUsable() {
    constexpr CheckSite queryOpen {SOURCE, 455};
    vexAssert(_query == nullptr || _query->finished(), queryOpen,
              "idleConnectionUsable() while a query is in progress");
    if (!_connection.isOpen()) {
        return false;
    }
    try {
        if (_connection.requireQuiet()) {
            disconnect();
            return false;
        }
    } catch (...) {
        // This check runs outside queryStep(), so it has to close the connection itself before
        // passing the exception on.
        disconnect();
        throw;
    }
    return true;
}

// Changes the caller's exception in place, and only when its kind is General; a more specific kind
// is kept.
void QuorixClient::failQuery(QuorixException& error) {
    // Past the request, every failure that is not the connection's own comes from what the
    // server sent: the reader's and the decoder's refusals, the assertions its bytes can trip, a
    // PROTOCOL_ERROR message.
    if (error.kind() == ErrorKind::General) {
        error.setKind(ErrorKind::Protocol);
    }
    abandonQuery();
}

void QuorixClient::abandonQuery() {
    // The response was left unread part-way (or the request half-written): the connection
    // cannot carry another query.
    _query.reset();
    disconnect();
}

// Deleting needs the complete type, which this file has from ResponseDriver.h.
void QuorixClient::ResponseDriverDeleter::operator()(ResponseDriver* driver) const {
    delete driver;
}

// Both guards are constructed before closingOnFailure() runs and outlive it, so they cover the
// step as well as its failure handling. The return type follows the step, which lets void steps
// and value-returning ones share this wrapper.
template <typename Step>
auto QuorixClient::queryStep(Step&& step) -> decltype(step()) {
    const QuorixConnection::CancellableCall cancellable(_connection);
    const QuorixConnection::DeadlineScope deadline(_connection);
    return closingOnFailure(std::forward<Step>(step));
}

void QuorixClient::beginQuery(const std::string& query, ResultBudget& budget,
                              bool releaseValuesBetween) {
    queryStep([&] { beginQueryLocked(query, budget, releaseValuesBetween); });
}

void QuorixClient::readResponseHead() {
    constexpr CheckSite noQuery {SOURCE, 452};
    vexAssert(_query != nullptr, noQuery, "readResponseHead() without a query");
    queryStep([&] { _query->readUpToData(); });
}

// Usable between beginQuery() and the first decoded data, since the output form cannot change once
// values have been decoded.
void QuorixClient::setColumnarOutput(ColumnarOutput which) {
    constexpr CheckSite noQuery {SOURCE, 453};
    vexAssert(_query != nullptr && !_query->decoding().dataDecoded(), noQuery,
              "setColumnarOutput() after data of the query was decoded");
    _query->decoding().setColumnarOutput(which);
}

ColumnarColumns& QuorixClient::columnarColumns() {
    constexpr CheckSite noQuery {SOURCE, 454};
    vexAssert(_query != nullptr, noQuery, "columnarColumns() without a query");
    return _query->decoding().columnarColumns();
}

const db::Dataframe* QuorixClient::nextDataframe() {
    constexpr CheckSite noQuery {SOURCE, 450};
    vexAssert(_query != nullptr, noQuery, "nextDataframe() without a query");
    return queryStep([&] { return _query->nextDataframe(); });
}

// Turns false once the response is read to its end, even while _query still holds an outcome for
// finishQuery().
bool QuorixClient::queryInProgress() const { return _query != nullptr && !_query->finished(); }

// After finishQuery() this is false even for a failed query, because the driver is gone; the
// returned QueryResult then carries the failure.
bool QuorixClient::queryFailedSoFar() const {
    return _query != nullptr && _query->decoding().outcome().failed;
}

QueryResult QuorixClient::finishQuery() {
    constexpr CheckSite unfinished {SOURCE, 451};
    vexAssert(_query != nullptr && _query->finished(), unfinished,
              "finishQuery() before the response was read to its end");
    // The outcome lives in the driver's decoding state, so it must be taken out before the reset
    // destroys it.
    QueryResult outcome = _query->decoding().takeOutcome();
    _query.reset();
    return outcome;
}

// One queryStep() spans the entire query, callbacks included. The callback must not begin another
// query on this client: that would reset _query and leave the local response reference dangling.
QueryResult QuorixClient::sendQuery(const std::string& query, ResultBudget& budget,
                                    const std::function<void(const db::Dataframe*)>& onDataframe) {
    return queryStep([&] {
        ResponseDriver& response = beginQueryLocked(query, budget, false);
        while (const db::Dataframe* dataframe = response.nextDataframe()) {
            onDataframe(dataframe);
        }
        return finishQuery();
    });
}

QueryResult QuorixClient::sendColumnarQuery(
    const std::string& query, ResultBudget& budget, const ColumnarDataframeHandler& onDataframe,
    const std::function<void(const QueryResult&)>& onResponseEnd, ColumnarOutput which) {
    return queryStep([&] {
        ResponseDriver& response = beginQueryLocked(query, budget, false);
        // Set before the first nextDataframe(), so that the first dataframe is already decoded in
        // the chosen form.
        response.decoding().setColumnarOutput(which);
        while (const db::Dataframe* dataframe = response.nextDataframe()) {
            onDataframe(dataframe, response.decoding().columnarColumns());
        }
        // An empty std::function would throw when called, hence the test. The call comes before
        // finishQuery(), which takes the outcome away and destroys the driver that response refers
        // to.
        if (onResponseEnd) {
            onResponseEnd(response.decoding().outcome());
        }
        return finishQuery();
    });
}

}  // namespace net::proto
