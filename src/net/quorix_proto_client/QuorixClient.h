#pragma once

#include <netdb.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <span>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/ResponseBytes.h"
#include "net/quorix_proto_decoder/QueryResult.h"
#include "net/quorix_proto_client/TlsContext.h"
#include "net/quorix_proto_client/TlsSession.h"
#include "net/quorix_proto_decoder/ColumnarRows.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "storage/columns/ListBuffer.h"

namespace db {
class Dataframe;
class LocalMemory;
}

namespace net::proto {

class ResponseDriver;
struct QuorixClientTestAccess;

// The transport behind one Python client: connection settings, the TCP socket (and the TLS
// session over it, when TLS is on), the receive state and the value arenas the decoder fills. Every wait for the server is a poll() that also
// watches a cancellation event and, when a timeout is set, a deadline; the socket itself is
// non-blocking. Used by one thread at a time (its owner serialises the calls), except cancel(),
// which any thread may call at any time; never copied.
class QuorixClient : private ResponseBytes {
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
    bool isConnected() const { return _socket >= 0; }

    // Bounds every single wait for the server (the TCP handshake of each address, sending while
    // the socket buffer is full, each read): a wait that outlasts it fails with a timeout error
    // and the connection is closed. An idle timeout: a response that keeps arriving is never
    // cut. std::nullopt (the default) waits without limit. `seconds` must be positive and finite.
    void setTimeout(std::optional<double> seconds);
    std::optional<double> getTimeout() const { return _timeoutSeconds; }

    // Bounds the whole of each query, from sending the request to the last byte of the response
    // (for beginQuery()/nextDataframe(), each of those calls on its own, not the caller's time
    // between them): a wait that would end past it fails with a timeout error ("Query exceeded
    // its deadline of 30 s") and the connection is closed. std::nullopt (the default) sets no
    // deadline. `seconds` must be positive and finite.
    void setQueryDeadline(std::optional<double> seconds);
    std::optional<double> getQueryDeadline() const { return _deadlineSeconds; }

    // Makes the connect() or sendQuery() running on another thread (or interrupted by a signal
    // handler on this one) fail promptly with a cancellation error, leaving the client
    // disconnected. Does nothing when no such call is running. Never blocks on the call.
    void cancel();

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
    void setTls(bool enabled) { _tls.enabled = enabled; }
    // Verification of the server's certificate (chain and name); on by default. Off, any
    // server that speaks TLS is accepted: the connection is encrypted but not authenticated.
    void setTlsVerify(bool enabled);
    // The certificates trusted (PEM file, OpenSSL hashed directory) instead of the system's
    // trust store; nullopt goes back to it. A file that cannot be read or holds no certificate
    // is refused (std::invalid_argument naming it), leaving the setting as it was.
    void setTlsCaFile(std::optional<std::string> path);
    void setTlsCaDir(std::optional<std::string> path);
    // The certificate chain and key (PEM) the client proves itself with, for servers that ask
    // for one; both nullopt removes them. Both files are read and must match (the key may not
    // be encrypted), else std::invalid_argument naming the file.
    void setTlsClientCertificate(std::optional<std::string> certFile,
                                 std::optional<std::string> keyFile);
    // The name sent as SNI and verified in the certificate, when it is not the host (e.g. a
    // server reached by its address); nullopt verifies the host.
    void setTlsServerName(std::optional<std::string> name);
    const TlsOptions& getTlsOptions() const { return _tls; }

    void setGraphName(const std::string& graphName);
    void setAuthToken(const std::string& token);
    void setHost(const std::string& host);
    void setPort(const std::string& port);
    void setCommitHash(uint64_t hash) { _commitHash = hash; }
    void clearCommitHash() { _commitHash = HEAD; }
    void setChangeID(uint64_t id) { _changeID = id; }
    void clearChangeID() { _changeID = HEAD; }

    // Runs one query on the connected client: sends it, reads the response to its end and hands
    // every completed dataframe to `onDataframe` (valid only during that call). A failure the
    // server reports comes back in the result. Any other failure after the request was started
    // closes the connection before it propagates: the rest of that response is unread, so the
    // connection could not carry another query.
    QueryResult sendQuery(const std::string& query,
                          const std::function<void(const db::Dataframe*)>& onDataframe);
    // The same for a columnar consumer: the column classes the column-class table marks
    // columnar (strings, embeddings, entity lists, optional numbers) are decoded into buffers
    // that it takes over instead of into their dataframe columns, which stay empty; each
    // dataframe comes with those columns (its to take).
    // `onResponseEnd` is called with the outcome once the response has been read, before the
    // query ends: what it charges (chargeResult) still counts against the result limit.
    using ColumnarDataframeHandler = std::function<void(const db::Dataframe*, ColumnarColumns&)>;
    QueryResult sendColumnarQuery(const std::string& query,
                                  const ColumnarDataframeHandler& onDataframe,
                                  const std::function<void(const QueryResult&)>& onResponseEnd = {});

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
    void beginQuery(const std::string& query, bool releaseValuesBetween = false);
    // Reads on after beginQuery() through the response head - the first dataframe's header,
    // an ERROR the server reports first - up to the first message that carries or ends data,
    // which it keeps undecoded: a refused query shows in queryFailedSoFar() while how the data
    // is decoded (setColumnarOutput) can still be chosen.
    void readResponseHead();
    // Decodes the dataframes of the query in progress columnar (as sendColumnarQuery() does),
    // each handed out with columnarColumns(); only before any of its data was decoded.
    void setColumnarOutput(bool on);
    // The columns decoded columnar of the dataframe nextDataframe() returned last (the caller's
    // to take until the next call).
    ColumnarColumns& columnarColumns();
    const db::Dataframe* nextDataframe();
    QueryResult finishQuery();
    // Counts `bytes` more against the result limit of the query in progress: memory that the
    // caller will make of the dataframe just handed out (Arrow arrays, Python objects) beyond
    // its decoded columns. Throws the ResultTooLarge error, counting nothing, when it would
    // exceed the limit; call it from the dataframe callback (or between nextDataframe() calls)
    // so that the failure abandons the query like any other. Does nothing without a query.
    void chargeResult(uint64_t bytes);
    // True between beginQuery() and the end of its response.
    bool queryInProgress() const;
    // True once the response being read has reported a failure (an ERROR message).
    bool queryFailedSoFar() const;
    void abandonQuery();

    // Called whenever a wait for the server was interrupted by a signal, before it goes on; an
    // exception it throws abandons the call (and closes the connection). Lets the embedding
    // program run its signal handlers (Ctrl-C) while the client waits on a silent server.
    void setInterruptHandler(std::function<void()> handler) { _onInterrupted = std::move(handler); }

    const std::string& getHost() const { return _host; }
    const std::string& getPort() const { return _port; }
    const std::string& getGraphName() const { return _graphName; }
    bool hasAuthToken() const { return !_authToken.empty(); }
    uint64_t getCommitHash() const { return _commitHash; }
    uint64_t getChangeID() const { return _changeID; }

private:
    // Native tests drive the request writer and the response reader directly over sockets of
    // their own, one step at a time; nothing else may.
    friend struct QuorixClientTestAccess;

    // Refuses bytes 0x00-0x1F and 0x7F (bytes >= 0x80 pass), so that no setting can end a
    // request line or header early and smuggle in one of its own.
    static void rejectControlChars(const char* what, std::string_view value);

    void closeSocket();

    // Host and port checks of the setters and the constructor: no control characters; a host
    // without spaces, '/', '?', '#' or '@' (which would change the Host header's meaning); a
    // numeric port within 1-65535 (a service name is left to the resolver).
    static void validateHost(std::string_view host);
    static void validatePort(std::string_view port);
    // The host as the resolver takes it: an IPv6 literal without its brackets.
    std::string resolvableHost() const;
    // The Host header's value: host and port, an IPv6 literal in brackets.
    std::string hostHeaderValue() const;

    // What a wait for the server is waiting for; names the wait in timeout and cancellation
    // messages.
    enum class Wait : uint8_t { Resolve, Connect, Send, ResponseHead, ResponseBody };

    // Marks a connect() or sendQuery() as running, so that cancel() reaches it; a cancellation
    // requested before or after it is dropped.
    class CancellableCall {
    public:
        explicit CancellableCall(QuorixClient& client) : _client(client) {
            _client.setCancellable(true);
        }
        ~CancellableCall() { _client.setCancellable(false); }
        CancellableCall(const CancellableCall&) = delete;
        CancellableCall& operator=(const CancellableCall&) = delete;

    private:
        QuorixClient& _client;
    };
    void setCancellable(bool cancellable);

    // Runs one non-blocking socket call on _socket until it transfers something, reports the
    // end of the stream or fails: it is repeated after EINTR (the interrupt handler runs first
    // and may abandon it by throwing) and after EAGAIN (once awaitReady says the socket is
    // ready). Every socket read and write of this class goes through here. Returns the call's
    // last result; errno is its error.
    template <typename SocketCall>
    ssize_t transfer(short events, Wait what, SocketCall&& call);
    // Waits until `fd` reports one of `events` (or an error), for at most the timeout. Throws the
    // timeout or cancellation error of `what`; runs the interrupt handler on EINTR.
    void awaitReady(int fd, short events, Wait what);
    [[noreturn]] void throwCancelled(Wait what) const;
    // Starts the query deadline for one call (when one is set) and ends it with the call.
    class DeadlineScope {
    public:
        explicit DeadlineScope(QuorixClient& client);
        ~DeadlineScope() { _client._deadlineAt.reset(); }
        DeadlineScope(const DeadlineScope&) = delete;
        DeadlineScope& operator=(const DeadlineScope&) = delete;

    private:
        QuorixClient& _client;
    };
    // Throws the deadline's timeout error once the query deadline has passed.
    void throwIfPastDeadline() const {
        if (_deadlineAt && std::chrono::steady_clock::now() >= *_deadlineAt) {
            throw deadlineError();
        }
    }
    QuorixException deadlineError() const;
    // "Timed out after 2.5 s <what>", of kind Timeout.
    QuorixException timeoutError(Wait what) const;
    std::string describeWait(Wait what) const;
    void throwIfCancelled(Wait what) const {
        if (_cancelRequested.load(std::memory_order_acquire)) {
            throwCancelled(what);
        }
    }
    void runInterruptHandler() const {
        if (_onInterrupted) {
            _onInterrupted();
        }
    }
    // connect() without its set-up: resolves the host, connects to the first address that
    // accepts and, with TLS on, runs the handshake, within the call (cancellable) that runs it.
    void openConnection();
    // The TLS handshake on the socket just connected; throws (kind Tls, or the wait's timeout
    // or cancellation) when it fails. The caller closes the socket then.
    void startTls();
    // Runs one TLS operation until it completes or fails, waiting (like transfer()) while it
    // needs the socket readable or writable. Returns its last step; `*moved` the bytes moved.
    template <typename TlsCall>
    TlsSession::Step tlsTransfer(Wait what, size_t* moved, TlsCall&& call);
    // "TLS error on the connection to host:port: <reason>", of kind Tls.
    QuorixException tlsError() const;
    // One read from the connection (through TLS when it is on) into `vectors`, waiting until
    // something arrives: the bytes read, 0 at the end of the stream, or -1 with errno set.
    ssize_t receiveSome(Wait what, iovec* vectors, size_t count);
    // One write of the start of `vectors`, waiting for room: the bytes written, or -1 with
    // errno set.
    ssize_t sendSome(iovec* vectors, size_t count);
    // getaddrinfo() for the host and port, waited for like a socket (bounded by the timeout,
    // ended by cancel()) unless the host is an IP address, which needs no lookup. Returns its
    // result code; on success `*found` holds the list for the caller to free.
    int resolveAddresses(::addrinfo** found);
    // One connection attempt to one resolved address: the connected descriptor, or -1 with the
    // error number in `*error` (-1 when the client's timeout ran out).
    int connectTo(const ::addrinfo& entry, int* error);

    // -- query driver (QuorixClientQuery.cpp) --
    struct ResponseDriverDeleter {
        void operator()(ResponseDriver* driver) const;
    };
    // The steps of beginQuery(), without its failure handling.
    ResponseDriver& beginQueryLocked(const std::string& query, bool releaseValuesBetween);
    // Runs one step of a query (cancellable) and, when it fails, classifies the failure and
    // abandons the query before the error propagates.
    template <typename Step>
    auto queryStep(Step&& step) -> decltype(step());
    // Classifies a failure past the request (the server's bytes caused it unless it is the
    // connection's own) and abandons the query.
    void failQuery(QuorixException& error);

    // -- request (QuorixClientRequest.cpp) --
    // Refuses (protocol error) a connection on which the server has sent bytes that no request
    // asked for: the previous response's leftovers, or a reply the server made up. Returns
    // true when the server has closed the connection (its end of the stream, or a reset).
    bool requireQuietConnection();
    // Writes the request head for `body` and the body itself with gather writes.
    void sendRequest(const std::string& body);
    std::string buildRequestHead(size_t bodyLength) const;

    // -- response bytes (QuorixClientTls.cpp): the connection as the response reader's source --
    ssize_t receive(HttpResponseReader::Phase phase, std::span<iovec> into) override;
    QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                   int error) const override;
    bool holdsReceivedBytes() const override;

    std::string _host;
    std::string _port;
    std::string _graphName {"default"};
    std::string _authToken;
    uint64_t _commitHash {HEAD};
    uint64_t _changeID {HEAD};
    // Written only by the calling thread; read by isConnected() from any thread.
    std::atomic<int> _socket {-1};
    TlsOptions _tls;
    // Built by the first TLS connect after a TLS setting changed; shared by later connections.
    std::unique_ptr<TlsContext> _tlsContext;
    // The open connection's TLS layer; null for plain connections and while disconnected.
    std::unique_ptr<TlsSession> _tlsSession;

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

    std::function<void()> _onInterrupted;

    std::optional<uint64_t> _maxResultBytes;
    // The query whose response is being read, from beginQuery() to finishQuery().
    std::unique_ptr<ResponseDriver, ResponseDriverDeleter> _query;

    std::optional<double> _timeoutSeconds;           // as set, for messages
    std::chrono::steady_clock::duration _timeout {};  // the same, for deadlines
    std::optional<double> _deadlineSeconds;           // the query deadline as set, for messages
    std::chrono::steady_clock::duration _deadline {};  // the same, for deadlines
    // When the query step running now must be over, while one runs and a deadline is set.
    std::optional<std::chrono::steady_clock::time_point> _deadlineAt;

    // Cancellation: cancel() sets the flag and signals the event (an eventfd that every wait
    // polls) under _cancelMutex, and only while _cancellable is set, so a cancellation can
    // never outlive the call it was meant for.
    int _cancelEvent {-1};
    std::mutex _cancelMutex;
    bool _cancellable {false};
    std::atomic<bool> _cancelRequested {false};
};

template <typename SocketCall>
ssize_t QuorixClient::transfer(short events, Wait what, SocketCall&& call) {
    for (;;) {
        throwIfCancelled(what);
        throwIfPastDeadline();
        const ssize_t result = call();
        if (result >= 0) {
            return result;
        }
        if (errno == EINTR) {
            runInterruptHandler();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            awaitReady(_socket, events, what);
        } else {
            return result;
        }
    }
}

}  // namespace net::proto
