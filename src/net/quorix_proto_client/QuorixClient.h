#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/PendingResponse.h"
#include "net/quorix_proto_client/QuorixConnection.h"
#include "net/quorix_proto_client/TlsContext.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "net/quorix_proto_results/QueryResult.h"
#include "net/quorix_proto_results/ResultBudget.h"
#include "storage/columns/ListBuffer.h"

namespace db {
class Dataframe;
class LocalMemory;
}

namespace net::proto {

class ResponseDriver;
struct QuorixClientTestAccess;

// The native client behind one Python client: the query settings, the connection
// (QuorixConnection: socket, TLS, waits, cancellation, deadlines), the request it writes, and
// the query driver that feeds the HTTP response reader from the connection and its messages to
// the response decoding (ResponseDriver), with the receive state and the value arenas the
// decoder fills. Used by one thread at a time (its owner serialises the calls), except cancel()
// and isConnected(), which any thread may call at any time; never copied.
class QuorixClient {
public:
    // All 64 bits set selects the head commit / head change.
    static constexpr uint64_t HEAD = ~uint64_t{0};

    // Validates host and port like the setters, reads QUORIXDB_AUTH_TOKEN (applied through
    // setAuthToken when set and not empty). Does not connect.
    QuorixClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                 size_t inBufCapacity);
    ~QuorixClient();

    QuorixClient(const QuorixClient&) = delete;
    QuorixClient& operator=(const QuorixClient&) = delete;
    QuorixClient(QuorixClient&&) = delete;
    QuorixClient& operator=(QuorixClient&&) = delete;

    // Closes any previous connection, then connects to the first resolved address that accepts.
    void connect();
    // Drops the query in progress, if any, empties the receive state and closes the socket when
    // open. Harmless when not connected.
    void disconnect();
    // True while a socket is held; the socket is not probed. Safe from any thread.
    bool isConnected() const { return _connection.isOpen(); }

    // Bounds every single wait for the server (the TCP handshake of each address, sending while
    // the socket buffer is full, each read): a wait that outlasts it fails with a timeout error
    // and the connection is closed. An idle timeout: a response that keeps arriving is never
    // cut. std::nullopt (the default) waits without limit. `seconds` must be positive and finite.
    void setTimeout(std::optional<double> seconds) { _connection.setTimeout(seconds); }
    void setConnectTimeout(std::optional<double> seconds) {
        _connection.setConnectTimeout(seconds);
    }
    std::optional<double> getTimeout() const { return _connection.getTimeout(); }

    // Bounds the whole of each query, from sending the request to the last byte of the response
    // (for beginQuery()/nextDataframe(), each of those calls on its own, not the caller's time
    // between them): a wait that would end past it fails with a timeout error ("Query exceeded
    // its deadline of 30 s") and the connection is closed. std::nullopt (the default) sets no
    // deadline. `seconds` must be positive and finite.
    void setQueryDeadline(std::optional<double> seconds) { _connection.setQueryDeadline(seconds); }
    std::optional<double> getQueryDeadline() const { return _connection.getQueryDeadline(); }

    // Makes the connect() or sendQuery() running on another thread (or interrupted by a signal
    // handler on this one) fail promptly with a cancellation error, leaving the client
    // disconnected. Does nothing when no such call is running. Never blocks on the call.
    void cancel() { _connection.cancel(); }

    // Bounds the memory a query's result may take: the bytes of its decoded columns (rows,
    // strings, lists, embeddings, names) plus 8 bytes per row for each constant column, which
    // the result repeats for every row. A query whose result would grow beyond it fails with a
    // ResultTooLarge error before that memory is taken, and disconnects. std::nullopt (the
    // default) leaves results unbounded.
    void setMaxResultBytes(std::optional<uint64_t> bytes) { _maxResultBytes = bytes; }
    std::optional<uint64_t> getMaxResultBytes() const { return _maxResultBytes; }

    // TLS for the connections that connect() opens from now on (the open one is not touched).
    // With TLS on, connect() runs the handshake before it returns: TLS 1.2 or newer, the
    // server's certificate chain verified against the trust store and its name against the
    // host (or the server name set), a host name sent as SNI. No request byte is written on a
    // connection before that succeeded. A failed handshake throws an error of kind Tls and
    // leaves the client disconnected.
    void setTls(bool enabled) { _connection.setTls(enabled); }
    // Verification of the server's certificate (chain and name); on by default. Off, any
    // server that speaks TLS is accepted: the connection is encrypted but not authenticated.
    void setTlsVerify(bool enabled) { _connection.setTlsVerify(enabled); }
    // The certificates trusted (PEM file, OpenSSL hashed directory) instead of the system's
    // trust store; nullopt goes back to it. A file that cannot be read or holds no certificate
    // is refused (std::invalid_argument naming it), leaving the setting as it was.
    void setTlsCaFile(std::optional<std::string> path) {
        _connection.setTlsCaFile(std::move(path));
    }
    void setTlsCaDir(std::optional<std::string> path) { _connection.setTlsCaDir(std::move(path)); }
    // The certificate chain and key (PEM) the client proves itself with, for servers that ask
    // for one; both nullopt removes them. Both files are read and must match (the key may not
    // be encrypted), else std::invalid_argument naming the file.
    void setTlsClientCertificate(std::optional<std::string> certFile,
                                 std::optional<std::string> keyFile) {
        _connection.setTlsClientCertificate(std::move(certFile), std::move(keyFile));
    }
    // The name sent as SNI and verified in the certificate, when it is not the host (e.g. a
    // server reached by its address); nullopt verifies the host.
    void setTlsServerName(std::optional<std::string> name) {
        _connection.setTlsServerName(std::move(name));
    }
    const TlsOptions& getTlsOptions() const { return _connection.getTlsOptions(); }

    void setGraphName(const std::string& graphName);
    void setAuthToken(const std::string& token);
    void setHost(const std::string& host) { _connection.setHost(host); }
    void setPort(const std::string& port) { _connection.setPort(port); }
    void setCommitHash(uint64_t hash) { _commitHash = hash; }
    void clearCommitHash() { _commitHash = HEAD; }
    void setChangeID(uint64_t id) { _changeID = id; }
    void clearChangeID() { _changeID = HEAD; }

    // Runs one query on the connected client: sends it, reads the response to its end and hands
    // every completed dataframe to `onDataframe` (valid only during that call). A failure the
    // server reports comes back in the result. Any other failure after the request was started
    // closes the connection before it propagates: the rest of that response is unread, so the
    // connection could not carry another query.
    // `budget` counts the result against the limit (made with getMaxResultBytes()); it is the
    // caller's, who charges there too what it makes of each dataframe (Arrow arrays, Python
    // objects) beyond its decoded columns, from the dataframe callback or between
    // nextDataframe() calls, so that a refusal abandons the query like any other failure. It
    // must outlive the query.
    QueryResult sendQuery(const std::string& query, ResultBudget& budget,
                          const std::function<void(const db::Dataframe*)>& onDataframe);
    // The same for a columnar consumer: the column classes the column-class table marks
    // columnar (strings, embeddings, entity lists, optional numbers) are decoded into buffers
    // that it takes over instead of into their dataframe columns, which stay empty; each
    // dataframe comes with those columns (its to take).
    // `onResponseEnd` is called with the outcome once the response has been read, before the
    // query ends: what it charges to the budget still counts against the result limit.
    // `which`: ColumnarOutput::Strings decodes only the string columns columnar.
    using ColumnarDataframeHandler = std::function<void(const db::Dataframe*, ColumnarColumns&)>;
    QueryResult sendColumnarQuery(const std::string& query, ResultBudget& budget,
                                  const ColumnarDataframeHandler& onDataframe,
                                  const std::function<void(const QueryResult&)>& onResponseEnd = {},
                                  ColumnarOutput which = ColumnarOutput::All);

    // The same, one dataframe at a time, for a caller that consumes the response as it reads
    // it: beginQuery() sends the query and reads the response head; nextDataframe() returns the
    // next complete dataframe (valid until the next call) and nullptr once the response has
    // been read to its end; finishQuery() then gives the outcome. A failure closes the
    // connection before it propagates, as in sendQuery(); so does abandonQuery(), which drops
    // a query whose response is not read to its end. cancel() reaches each call.
    // `releaseValuesBetween`: the caller is done with each dataframe before asking for the
    // next, so the value storage (strings, embeddings, lists) is emptied between dataframes and
    // memory stays bounded by one dataframe however long the response; the result limit then
    // applies to each dataframe on its own.
    void beginQuery(const std::string& query, ResultBudget& budget,
                    bool releaseValuesBetween = false);
    // Reads on after beginQuery() through the response head - the first dataframe's header,
    // an ERROR the server reports first - up to the first message that carries or ends data,
    // which it keeps undecoded: a refused query shows in queryFailedSoFar() while how the data
    // is decoded (setColumnarOutput) can still be chosen.
    void readResponseHead();
    // Decodes the dataframes of the query in progress columnar (as sendColumnarQuery() does),
    // each handed out with columnarColumns(); only before any of its data was decoded.
    // ColumnarOutput::Strings decodes only the string columns columnar.
    void setColumnarOutput(ColumnarOutput which);
    void setColumnarOutput(bool on) {
        setColumnarOutput(on ? ColumnarOutput::All : ColumnarOutput::Off);
    }
    // The columns decoded columnar of the dataframe nextDataframe() returned last (the caller's
    // to take until the next call).
    ColumnarColumns& columnarColumns();
    const db::Dataframe* nextDataframe();
    QueryResult finishQuery();
    // True between beginQuery() and the end of its response.
    bool queryInProgress() const;
    // True once the response being read has reported a failure (an ERROR message).
    bool queryFailedSoFar() const;
    void abandonQuery();

    // The bytes the last query wrote of its request and read of its response (a reconnection
    // before it writes nothing): after a failure, zero sent means the server never saw the
    // query, and zero received that it had not begun to answer. Safe from any thread.
    uint64_t requestBytesSent() const { return _connection.bytesSent(); }
    uint64_t responseBytesReceived() const { return _connection.bytesReceived(); }

    // Whether the idle connection can carry a query, by the same look that precedes each
    // request (nothing is sent, nothing waited for): false when there is none or the server
    // has closed it (its end of the stream, a reset), which then leaves the client
    // disconnected; bytes the server sent unasked (or a TLS alert) throw the error a query
    // would meet, disconnected too.
    bool idleConnectionUsable();

    // A query whose waits the caller makes, on an event loop of its own: startQuery() sends
    // the request (a short one: the send may wait for room) and returns without waiting for
    // the answer; false, with nothing sent, when the server has closed the idle connection
    // (sendColumnarQuery() then reconnects first). readAvailable() takes in what the connection
    // has without waiting (see PendingResponse): cancel() reaches it through
    // cancelDescriptor(), which the caller watches with the socket; the deadline runs from
    // startQuery(); the timeout bounds the time between two reads that bring bytes.
    // finishColumnarQuery() decodes the response as sendColumnarQuery() does, from the bytes
    // taken in and then, when it wants more, from the connection, waiting as a blocking query
    // does. A failure of any step closes the connection before it propagates; so does
    // disconnect() between them, which abandons the query.
    bool startQuery(const std::string& query);
    PendingResponse::Progress readAvailable(size_t limit);
    // After startQuery(): when the wait for the response's first bytes has to end, if ever.
    std::optional<std::chrono::steady_clock::time_point> firstWaitEnd() const {
        return _pending ? _pending->firstWaitEnd() : std::nullopt;
    }
    QueryResult finishColumnarQuery(ResultBudget& budget,
                                    const ColumnarDataframeHandler& onDataframe,
                                    const std::function<void(const QueryResult&)>& onResponseEnd,
                                    ColumnarOutput which);
    int cancelDescriptor() const { return _connection.cancelDescriptor(); }
    int socketDescriptor() const { return _connection.socketDescriptor(); }

    // Called whenever a wait for the server was interrupted by a signal, before it goes on; an
    // exception it throws abandons the call (and closes the connection). Lets the embedding
    // program run its signal handlers (Ctrl-C) while the client waits on a silent server.
    void setInterruptHandler(std::function<void()> handler) {
        _connection.setInterruptHandler(std::move(handler));
    }

    // Called between two messages of a response, before the wait for the next one, with the
    // thread that reads it (no lock, no GIL); an exception it throws abandons the query (and
    // closes the connection), as any failure of the read does. An empty function (the
    // default) is never called. Progress reports hang here.
    void setBetweenMessages(std::function<void()> hook) { _betweenMessages = std::move(hook); }
    // The bytes of responses received on this client so far (heads and chunk framing
    // included); a query's share is the difference between two readings.
    uint64_t bytesReceived() const { return _reader.bytesReceived(); }

    const std::string& getHost() const { return _connection.getHost(); }
    const std::string& getPort() const { return _connection.getPort(); }
    const std::string& getGraphName() const { return _graphName; }
    bool hasAuthToken() const { return !_authToken.empty(); }
    uint64_t getCommitHash() const { return _commitHash; }
    uint64_t getChangeID() const { return _changeID; }

private:
    // Native tests drive the request writer and the response reader directly over sockets of
    // their own, one step at a time; nothing else may.
    friend struct QuorixClientTestAccess;

    // -- query driver (QuorixClientQuery.cpp) --
    struct ResponseDriverDeleter {
        void operator()(ResponseDriver* driver) const;
    };
    // The steps of beginQuery(), without its failure handling.
    ResponseDriver& beginQueryLocked(const std::string& query, ResultBudget& budget,
                                     bool releaseValuesBetween);
    // Runs one step of a query (cancellable) and, when it fails, classifies the failure and
    // abandons the query before the error propagates (closingOnFailure).
    template <typename Step>
    auto queryStep(Step&& step) -> decltype(step());
    // Runs `step`; a failure is classified (failQuery) or the query abandoned before it
    // propagates. The steps of a query whose waits the caller makes use it directly.
    template <typename Step>
    auto closingOnFailure(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (QuorixException& error) {
            failQuery(error);
            throw;
        } catch (...) {
            abandonQuery();
            throw;
        }
    }
    // Refuses a query text or graph name too long for the wire.
    void requireWireSizes(const std::string& query) const;
    // Classifies a failure past the request (the server's bytes caused it unless it is the
    // connection's own) and abandons the query.
    void failQuery(QuorixException& error);

    // -- request (QuorixClientRequest.cpp) --
    // Writes the request head for `body` and the body itself with gather writes.
    void sendRequest(const std::string& body);
    std::string buildRequestHead(size_t bodyLength) const;

    std::string _graphName {"default"};
    std::string _authToken;
    uint64_t _commitHash {HEAD};
    uint64_t _changeID {HEAD};
    QuorixConnection _connection;
    db::LocalMemory* _mem {nullptr};

    // Receive state: the current message's payload, and the reader that puts it there (it
    // reads the response head ahead; the body reads go straight into their destinations).
    QuorixProtoInBuf _inBuf;
    HttpResponseReader _reader {&_inBuf};

    // Value arenas the decoder fills; cleared when a query starts, so the views of one query's
    // results stay valid until the next query.
    ChunkedBuffer<float> _floatBuffer;
    ChunkedBuffer<char> _charBuffer;
    db::ListBuffer<4096> _listBuffer;

    std::optional<uint64_t> _maxResultBytes;
    std::function<void()> _betweenMessages;
    // The query whose response is being read, from beginQuery() to finishQuery().
    std::unique_ptr<ResponseDriver, ResponseDriverDeleter> _query;
    // The response of the query startQuery() sent, until finishColumnarQuery() has read it.
    std::unique_ptr<PendingResponse> _pending;
    // Ends the query startQuery() began, when one is pending (the connection stays as it is).
    void endPending();
};

}  // namespace net::proto
