#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>

#include "binding/ArrowLists.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "storage/memory/LocalMemory.h"

namespace pybindings {

// The server reported a failed query: raised in Python as quorixproto.ServerError, whose message
// is what() ("PARSE_ERROR: <text>") and which also carries the status and the server's text.
class ServerErrorException : public QuorixException {
public:
    ServerErrorException(uint8_t status, std::string serverMessage);
    uint8_t status() const { return _status; }
    const std::string& serverMessage() const { return _serverMessage; }

private:
    uint8_t _status;
    std::string _serverMessage;
};

// Throws ServerErrorException with the status and text of a query the server did not run.
void requireServerSuccess(net::proto::QueryResult& outcome);

// When `error` is a UnicodeDecodeError (text from the server that is not valid UTF-8) and the
// package has registered its error classes, sets the pending Python error to
// quorixproto.errors.InvalidTextError with the same text and returns true; the caller then
// throws nanobind::python_error(). Needs the GIL.
bool setInvalidTextError(nanobind::python_error& error);

// Runs make() (with the GIL), raising a UnicodeDecodeError it raises as InvalidTextError.
template <typename Make>
auto withTextErrorsAsInvalidText(Make&& make) -> decltype(make()) {
    try {
        return make();
    } catch (nanobind::python_error& error) {
        if (setInvalidTextError(error)) {
            throw nanobind::python_error();
        }
        throw;
    }
}

// The native object behind one Python QuorixProtoClient. The column memory comes first so that
// it outlives the transport client: destruction closes the connection, then frees the columns.
//
// Threads: every method but cancel() and isConnected() runs under the client's call lock, taken
// with the GIL released, so one client can be shared by threads and calls simply take turns.
// Everything that waits on the network or decodes runs without the GIL. A call made from the
// thread that holds the lock (a signal handler that runs while the client waits) is refused.
class PyQuorixClient {
public:
    // The least time between two progress calls, in seconds: ten a second at most.
    static constexpr double DEFAULT_PROGRESS_INTERVAL = 0.1;

    PyQuorixClient(const std::string& host, const std::string& port);
    ~PyQuorixClient();

    PyQuorixClient(const PyQuorixClient&) = delete;
    PyQuorixClient& operator=(const PyQuorixClient&) = delete;
    PyQuorixClient(PyQuorixClient&&) = delete;
    PyQuorixClient& operator=(PyQuorixClient&&) = delete;

    void connect();
    void disconnect();
    bool isConnected() const;
    void setRemoteAddress(const std::string& address);
    void setRemotePort(const std::string& port);
    void setGraphName(const std::string& name);
    void setAuthToken(const std::string& token);
    // TLS settings for the next connect() (see QuorixClient); a file that cannot be used raises
    // ValueError naming it.
    void setTls(bool enabled);
    void setTlsVerify(bool enabled);
    void setTlsCaFile(std::optional<std::string> path);
    void setTlsCaDir(std::optional<std::string> path);
    void setTlsClientCertificate(std::optional<std::string> certFile,
                                 std::optional<std::string> keyFile);
    void setTlsServerName(std::optional<std::string> name);
    void setChangeID(uint64_t changeID);
    void clearChangeID();
    // Parses the text first; a bad text raises and leaves the stored hash as it was.
    void setCommitHash(const std::string& commitHash);
    void clearCommitHash();
    // Runs one query and returns {"data", "dtypes", "time"}; a server-reported failure raises.
    // `progress` (None, or a callable) is told of the read as QueryProgress says, at most once
    // per `progressInterval` seconds, and a last time once the result is made; the same for
    // queryArrow() and queryStream() (whose last call comes when the stream is read to its
    // end).
    nanobind::dict query(const std::string& cypher, nanobind::object progress = nanobind::none(),
                         double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    // Runs one query and returns the parts of a quorixproto.arrow.ArrowResult, which the package
    // makes of them: (batches, time, dtypes, num_rows, column_names), the batches a capsule of
    // one Arrow record batch per dataframe, built from the decoded columns. A server-reported
    // failure raises. `mixedLists` ("struct" or "union") is how list values whose elements are
    // of several types become Arrow types.
    nanobind::tuple queryArrow(const std::string& cypher, const std::string& mixedLists,
                               nanobind::object progress = nanobind::none(),
                               double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    // queryArrow() with the result counted against `sharedLimit` (a capsule of
    // sharedResultLimit()) instead of this client's own limit: the queries of one read that
    // run at once on several clients hold in all at most that many bytes.
    nanobind::tuple queryArrowSharing(const std::string& cypher, const std::string& mixedLists,
                                      const nanobind::capsule& sharedLimit,
                                      nanobind::object progress = nanobind::none(),
                                      double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    // A new capsule holding one result limit of `maxBytes` (positive) for queryArrowSharing().
    static nanobind::capsule sharedResultLimit(uint64_t maxBytes);
    // A new "arrow_array_stream" capsule over the batches of an ArrowResult's batch set.
    static nanobind::object arrowStreamOf(const nanobind::capsule& batches);
    // A new "arrow_schema" capsule: the schema of an ArrowResult's batch set.
    static nanobind::object arrowSchemaOf(const nanobind::capsule& batches);
    // None: wait for the server without limit (the default); else seconds, positive and finite.
    void setTimeout(std::optional<double> seconds);
    void setConnectTimeout(std::optional<double> seconds);
    // None: queries without a total time bound (the default); else seconds, positive and finite
    // (see QuorixClient::setQueryDeadline).
    void setQueryDeadline(std::optional<double> seconds);
    // Opens a stream over the response of `cypher` and returns its handle, a capsule that the
    // package wraps in a quorixproto.stream.QueryStream: the response is read
    // one dataframe at a time as the caller consumes it, and the client stays taken (its other
    // calls wait, or are refused on this thread) until the stream is read to its end or closed.
    // A query the server refuses raises here. `mixedLists` as for queryArrow().
    nanobind::capsule queryStream(const std::string& cypher, const std::string& mixedLists,
                                  nanobind::object progress = nanobind::none(),
                                  double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    // The next dataframe of a stream as query() would return it alone, or None at its end.
    static nanobind::object streamNext(const nanobind::capsule& handle);
    // Ends a stream; before its end, the client is disconnected (the rest is unread).
    static void streamClose(const nanobind::capsule& handle);
    // How the stream ended: "open", "ended", "failed" or "closed" (see the stream's ending()).
    static nanobind::str streamState(const nanobind::capsule& handle);
    // An "arrow_array_stream" capsule reading the rest of the stream as record batches; once.
    static nanobind::object streamArrow(const nanobind::capsule& handle);

    // None: results of any size (the default); else a positive int, the most bytes a query's
    // decoded result may hold before the query fails (see QuorixClient::setMaxResultBytes).
    void setMaxResultBytes(const nanobind::object& maxBytes);
    // Ends the connect() or query() running on this client, if any; never waits for it.
    void cancel();
    // (request bytes written, response bytes read) by the last query; takes no call lock.
    std::tuple<uint64_t, uint64_t> lastQueryTransfer() const {
        return {_client->requestBytesSent(), _client->responseBytesReceived()};
    }
    // Whether the idle connection can carry a query (QuorixClient::idleConnectionUsable); a
    // connection found dead is closed.
    bool checkIdleConnection();

    // What the setters last took, for the package's Python face (its repr, its token warning,
    // a pool's check of the TLS settings). Like isConnected(), these take no call lock, so
    // that they never wait for a query: the setters write only with the GIL held, which these
    // hold too, and a query running without the GIL only reads the settings.
    std::string port() const { return _client->getPort(); }
    std::string graphName() const { return _client->getGraphName(); }
    bool hasAuthToken() const { return _client->hasAuthToken(); }
    std::optional<double> queryDeadline() const { return _client->getQueryDeadline(); }
    // (enabled, verify, CA file, CA directory, client certificate, client key, server name)
    std::tuple<bool, bool, std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>>
    tlsSettings() const;

    class Stream;  // an open query_stream

    // A query driven by the caller's event loop (see QuorixClient::startQuery; the package's
    // aio client): sends the request and returns at once the socket's descriptor, to wait for
    // it to be readable, and the seconds until that wait has to end (None: no bound); -1, with
    // nothing sent, when the server has closed the idle connection (the blocking query then
    // reconnects).
    std::tuple<int, std::optional<double>> startQuery(const std::string& cypher);
    // Takes in what the connection has, without waiting: (state, bytes taken in, the socket's
    // descriptor, whether to wait for it to be writable rather than readable, seconds until
    // the wait has to end or None). The state: 0 wait, 1 complete (decode it), 2 decode it now
    // and read the rest while decoding (`limit` bytes held, or a whole message and the rest
    // still to come: see PendingResponse::Progress).
    std::tuple<int, size_t, int, bool, std::optional<double>> readAvailable(size_t limit);
    // Decodes the response of startQuery(), as query() and queryArrow() return theirs: from the
    // bytes taken in, then, when it wants more, waiting for them (without the GIL). `handOver`:
    // an event loop waits for the GIL while this thread makes the result's objects, and gets
    // it at short intervals (see py::GilBreaks).
    nanobind::dict finishQuery(bool handOver, nanobind::object progress = nanobind::none(),
                               double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    nanobind::tuple finishQueryArrow(const std::string& mixedLists,
                                     nanobind::object progress = nanobind::none(),
                                     double progressInterval = DEFAULT_PROGRESS_INTERVAL);
    // The descriptor that becomes readable when cancel() was called.
    int cancelDescriptor() const { return _client->cancelDescriptor(); }

private:
    // Holds the client's call for one method call (entered with the GIL held).
    class CallLock {
    public:
        CallLock(PyQuorixClient& client, const char* call) : _client(client) {
            _client.acquireCall(call);
        }
        ~CallLock() { _client.releaseCall(); }
        CallLock(const CallLock&) = delete;
        CallLock& operator=(const CallLock&) = delete;

    private:
        PyQuorixClient& _client;
    };

    // Runs a query's steps past the request (sendColumnarQuery, finishColumnarQuery) and makes
    // its result; the caller holds the call lock.
    using QueryRun = std::function<net::proto::QueryResult(
        net::proto::ResultBudget&, const net::proto::QuorixClient::ColumnarDataframeHandler&,
        const std::function<void(const net::proto::QueryResult&)>&, net::proto::ColumnarOutput)>;
    // `progress` (None or a callable) is told of the read as queryProgress describes.
    nanobind::dict rowsResult(const QueryRun& run, nanobind::object progress,
                              double progressInterval);
    nanobind::tuple arrowResult(arrow::MixedLists mixed, const QueryRun& run,
                                const std::function<net::proto::ResultBudget()>& makeBudget,
                                nanobind::object progress, double progressInterval);

    nanobind::tuple queryArrowCounted(const std::string& cypher, const std::string& mixedLists,
                                      const std::function<net::proto::ResultBudget()>& makeBudget,
                                      nanobind::object progress, double progressInterval);

    // Capacity of the buffer that holds one message payload; bounds a message's size.
    static constexpr size_t IN_BUF_CAPACITY = 1048576;

    db::LocalMemory _localMemory;
    std::unique_ptr<net::proto::QuorixClient> _client;

    // The call lock: one call (or one open query stream) at a time. Not a mutex, because a
    // stream holds it across calls and may be closed on another thread than the one that
    // opened it.
    void acquireCall(const char* call);
    void waitForCall();
    void releaseCall();
    std::mutex _callState;
    std::condition_variable _callFree;
    bool _callBusy {false};
    // Threads are told apart by a serial number of their own, never reused (a thread id may
    // be given to a new thread once its thread has ended).
    std::atomic<uint64_t> _callOwner {0};  // the thread that holds the call, if any (0: none)
    const char* _runningCall {""};         // what it is doing, for the re-entry message
    bool _streamHolds {false};             // an open query stream holds the call
    // The threads that have read the open stream (guarded by _callState): a call of theirs on
    // this client would wait for the stream they are reading, so it is refused instead.
    std::vector<uint64_t> _streamReaders;

public:
    // Marks the calling thread as a reader of the open stream.
    void noteStreamReader();
};

}  // namespace pybindings
