#pragma once

#include <netdb.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/ResponseBytes.h"
#include "net/quorix_proto_client/TlsContext.h"
#include "net/quorix_proto_client/TlsSession.h"

namespace net::proto {

// Refuses bytes 0x00-0x1F and 0x7F (bytes >= 0x80 pass), so that no setting can end a request
// line or header early and smuggle in one of its own.
void rejectControlChars(const char* what, std::string_view value);

// The connection behind one client: its endpoint and TLS settings, the TCP socket (and the TLS
// session over it, when TLS is on), and every wait for the server. Each wait is a poll() that
// also watches a cancellation event and, when a timeout or a deadline is set, a time bound; the
// socket itself is non-blocking. It knows no HTTP: it hands the response reader the bytes it
// asks for (ResponseBytes) and writes what it is given. Used by one thread at a time, except
// cancel() and isOpen(), which any thread may call at any time; never copied.
class QuorixConnection : public ResponseBytes {
public:
    // Validates host and port like the setters. Does not connect.
    QuorixConnection(const std::string& host, const std::string& port);
    ~QuorixConnection() override;

    QuorixConnection(const QuorixConnection&) = delete;
    QuorixConnection& operator=(const QuorixConnection&) = delete;
    QuorixConnection(QuorixConnection&&) = delete;
    QuorixConnection& operator=(QuorixConnection&&) = delete;

    // Resolves the host, connects to the first address that accepts and, with TLS on, runs the
    // handshake; within a call (CancellableCall) that cancel() can reach. Nothing may be open.
    void open();
    // Closes the socket (and its TLS session) when open.
    void close();
    // True while a socket is held; the socket is not probed. Safe from any thread.
    bool isOpen() const { return _socket >= 0; }
    // The socket's descriptor, -1 when closed.
    int socketDescriptor() const { return _socket; }

    void setHost(const std::string& host);
    void setPort(const std::string& port);
    const std::string& getHost() const { return _host; }
    const std::string& getPort() const { return _port; }
    // The Host header's value: host and port, an IPv6 literal in brackets.
    std::string hostHeaderValue() const;

    // Bounds every single wait for the server (the TCP handshake of each address, sending while
    // the socket buffer is full, each read): a wait that outlasts it fails with a timeout error.
    // An idle timeout: a response that keeps arriving is never cut. std::nullopt (the default)
    // waits without limit. `seconds` must be positive and finite.
    void setTimeout(std::optional<double> seconds);
    std::optional<double> getTimeout() const { return _timeoutSeconds; }

    // Bounds each wait of connecting too (resolving the host, the TCP handshake of each
    // address, the TLS handshake; the reconnection before a query), so that a connection that
    // cannot be made fails however long queries may wait: connecting waits for the shorter of
    // the two. std::nullopt (the default) leaves connecting to the timeout above. `seconds`
    // must be positive and finite.
    void setConnectTimeout(std::optional<double> seconds);
    std::optional<double> getConnectTimeout() const { return _connectTimeoutSeconds; }

    // Bounds the whole of each call inside a DeadlineScope: a wait that would end past it fails
    // with a timeout error ("Query exceeded its deadline of 30 s"). std::nullopt (the default)
    // sets no deadline. `seconds` must be positive and finite.
    void setQueryDeadline(std::optional<double> seconds);
    std::optional<double> getQueryDeadline() const { return _deadlineSeconds; }

    // Makes the call running inside a CancellableCall on another thread (or interrupted by a
    // signal handler on this one) fail promptly with a cancellation error. Does nothing when no
    // such call is running. Never blocks on the call.
    void cancel();

    // TLS for the connections that open() opens from now on (the open one is not touched).
    // With TLS on, open() runs the handshake before it returns: TLS 1.2 or newer, the
    // server's certificate chain verified against the trust store and its name against the
    // host (or the server name set), a host name sent as SNI. No request byte is written on a
    // connection before that succeeded. A failed handshake throws an error of kind Tls and
    // leaves the connection closed.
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

    // Called whenever a wait for the server was interrupted by a signal, before it goes on; an
    // exception it throws abandons the wait.
    void setInterruptHandler(std::function<void()> handler) { _onInterrupted = std::move(handler); }

    // Marks a call (a connect, a query step) as running, so that cancel() reaches it; a
    // cancellation requested before or after it is dropped.
    class CancellableCall {
    public:
        explicit CancellableCall(QuorixConnection& connection) : _connection(connection) {
            _connection.setCancellable(true);
        }
        ~CancellableCall() { _connection.setCancellable(false); }
        CancellableCall(const CancellableCall&) = delete;
        CancellableCall& operator=(const CancellableCall&) = delete;

    private:
        QuorixConnection& _connection;
    };
    // Starts the query deadline for one call (when one is set) and ends it with the call.
    class DeadlineScope {
    public:
        explicit DeadlineScope(QuorixConnection& connection);
        ~DeadlineScope() { _connection._deadlineAt.reset(); }
        DeadlineScope(const DeadlineScope&) = delete;
        DeadlineScope& operator=(const DeadlineScope&) = delete;

    private:
        QuorixConnection& _connection;
    };
    // Refuses (protocol error) a connection on which the server has sent bytes that no request
    // asked for: the previous response's leftovers, or a reply the server made up. Returns
    // true when the server has closed the connection (its end of the stream, or a reset).
    bool requireQuiet();
    // One write of the start of `vectors`, waiting for room: the bytes written, or -1 with
    // errno set.
    ssize_t sendSome(iovec* vectors, size_t count);

    // The bytes of requests written (sendSome) and of responses read (receive) since the last
    // resetTransferred(): whether a failed query can have reached the server, and whether the
    // server had begun to answer it. Written by the calling thread only; safe to read from any.
    void resetTransferred() {
        _bytesSent.store(0, std::memory_order_relaxed);
        _bytesReceived.store(0, std::memory_order_relaxed);
    }
    uint64_t bytesSent() const { return _bytesSent.load(std::memory_order_relaxed); }
    uint64_t bytesReceived() const { return _bytesReceived.load(std::memory_order_relaxed); }

    // The bytes of a response (ResponseBytes): one read into what the reader asked for.
    ssize_t receive(HttpResponseReader::Phase phase, std::span<iovec> into) override;
    QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                   int error) const override;
    bool holdsReceivedBytes() const override;

    // -- a query driven by the caller's own event loop (PendingResponse) --
    // One read into `into` that never waits: the bytes read, 0 at the end of the stream, or -1
    // with errno set; EAGAIN when nothing is there yet, and `*waitFor` then says what to wait
    // for (POLLIN, or POLLOUT when TLS has to write first). A TLS failure throws.
    ssize_t receiveNow(std::span<iovec> into, short* waitFor);
    // The event that cancel() signals: readable once a cancellation was requested.
    int cancelDescriptor() const { return _cancelEvent; }
    // Lets cancel() reach the call that runs from holdCancellable(true) to
    // holdCancellable(false), across the caller's calls (as CancellableCall does within one).
    void holdCancellable(bool on) { setCancellable(on); }
    // Starts the query deadline (when one is set) for a query that outlasts one call; it ends
    // with clearDeadline().
    void startDeadline();
    void clearDeadline() { _deadlineAt.reset(); }
    // Throws the cancellation or the deadline's timeout error of a response wait (`body`: past
    // the response head), as each read of a waiting call does.
    void checkResponseWait(bool body) const;
    // Throws the timeout error of a response wait whose last bytes arrived at `since`, once
    // the timeout has passed since then (as a wait that polls in vain does).
    void checkResponseIdle(bool body, std::chrono::steady_clock::time_point since) const;
    // When a response wait whose last bytes arrived at `since` has to end (the earlier of the
    // timeout and the deadline); nullopt when neither is set.
    std::optional<std::chrono::steady_clock::time_point> responseWaitEnd(
        std::chrono::steady_clock::time_point since) const;

private:
    // Host and port checks of the setters and the constructor: no control characters; a host
    // without spaces, '/', '?', '#' or '@' (which would change the Host header's meaning); a
    // numeric port within 1-65535 (a service name is left to the resolver).
    static void validateHost(std::string_view host);
    static void validatePort(std::string_view port);
    // The host as the resolver takes it: an IPv6 literal without its brackets.
    std::string resolvableHost() const;

    // What a wait for the server is waiting for; names the wait in timeout and cancellation
    // messages.
    enum class Wait : uint8_t { Resolve, Connect, Send, ResponseHead, ResponseBody };

    void setCancellable(bool cancellable);

    // Runs one non-blocking socket call on _socket until it transfers something, reports the
    // end of the stream or fails: it is repeated after EINTR (the interrupt handler runs first
    // and may abandon it by throwing) and after EAGAIN (once awaitReady says the socket is
    // ready). Every socket read and write goes through here. Returns the call's
    // last result; errno is its error.
    template <typename SocketCall>
    ssize_t transfer(short events, Wait what, SocketCall&& call);
    // Waits until `fd` reports one of `events` (or an error), for at most the timeout. Throws the
    // timeout or cancellation error of `what`; runs the interrupt handler on EINTR.
    void awaitReady(int fd, short events, Wait what);
    [[noreturn]] void throwCancelled(Wait what) const;
    ssize_t sendSomeUncounted(iovec* vectors, size_t count);
    ssize_t receiveNowUncounted(std::span<iovec> into, short* waitFor);
    // `result` of a read or write, whose bytes (when it moved any) are added to `total`.
    static ssize_t counted(ssize_t result, std::atomic<uint64_t>& total) {
        if (result > 0) {
            total.store(total.load(std::memory_order_relaxed) + static_cast<uint64_t>(result),
                        std::memory_order_relaxed);
        }
        return result;
    }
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
    // getaddrinfo() for the host and port, waited for like a socket (bounded by the timeout,
    // ended by cancel()) unless the host is an IP address, which needs no lookup. Returns its
    // result code; on success `*found` holds the list for the caller to free.
    int resolveAddresses(::addrinfo** found);
    // One connection attempt to one resolved address: the connected descriptor, or -1 with the
    // error number in `*error` (-1 when the timeout ran out).
    int connectTo(const ::addrinfo& entry, int* error);
    std::string _host;
    std::string _port;
    // Written only by the calling thread; read by isOpen() from any thread.
    std::atomic<int> _socket {-1};
    TlsOptions _tls;
    // Built by the first TLS connect after a TLS setting changed; shared by later connections.
    std::unique_ptr<TlsContext> _tlsContext;
    // The open connection's TLS layer; null for plain connections and while disconnected.
    std::unique_ptr<TlsSession> _tlsSession;

    std::function<void()> _onInterrupted;

    std::optional<double> _connectTimeoutSeconds;           // as set
    std::chrono::steady_clock::duration _connectTimeout {};  // the same, for deadlines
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

    std::atomic<uint64_t> _bytesSent {0};
    std::atomic<uint64_t> _bytesReceived {0};
};

template <typename SocketCall>
ssize_t QuorixConnection::transfer(short events, Wait what, SocketCall&& call) {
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
