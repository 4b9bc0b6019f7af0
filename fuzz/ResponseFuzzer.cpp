// Fuzz target: the whole response path of a query, and of the query after it.
//
// An input is the byte stream a server sends back: the HTTP response head, then the chunks, and
// perhaps more. A client sends its request over one end of a socket pair; the other end is
// played by a server thread that lives as long as the target (a thread per input would cost
// time and, under AddressSanitizer, memory that grows with every thread): it reads the whole
// request, as a server does, then writes the input and ends its side. When the query succeeds,
// a second one runs on the same connection once the server has written everything (or is
// blocked on a full socket): bytes the first response left behind must fail it before it sends
// anything, and an input without them finds the connection closed by the server and fails to
// open another (nothing listens on the client's address, 127.0.0.1:1). Every dataframe the query
// driver delivers is dumped and accumulated as the Python query call does; afterwards the
// columns go back to the pools. The client, its memory and its buffers live as long as the
// target, so state left behind by one query meets the next one, as it would in a long-lived
// client. By their length halved modulo 3, inputs are read as query() reads them, as
// query_stream reads them (into Arrow batches one dataframe at a time), or as query_arrow reads
// them (decoded columnar, into the batches of one result). Inputs of odd length run
// under a small result limit, so that the refusals of a result outgrowing it are explored as
// well as the unlimited paths. A quarter of the inputs (by their length divided by 6, modulo 4)
// travel over TLS: the server thread handshakes with a self-signed certificate made at start-up
// and writes the input through TLS records, so that the client's TLS reads (one record's data
// at a time, bytes OpenSSL holds back, session tickets, close_notify or its absence) meet every
// cut the plain runs meet.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FuzzHarness.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "storage/dataframe/Dataframe.h"

namespace net::proto {

// The one way in to a client's socket: the target hands it one end of a socket pair instead of
// a connection made by connect(); and the length of the request it will send.
struct QuorixClientTestAccess {
    static void adoptSocket(QuorixClient& client, int fd) {
        client.disconnect();
        client._tls.enabled = false;
        client._socket = fd;
    }
    static size_t requestLength(const QuorixClient& client, const std::string& query) {
        return client.buildRequestHead(query.size()).size() + query.size();
    }
    // Runs the client's TLS handshake on the adopted socket, trusting any certificate (the
    // server's is self-signed); throws when it fails.
    static void startTls(QuorixClient& client) {
        client._tls.enabled = true;
        if (client._tls.verify) {
            client.setTlsVerify(false);  // once: the context is kept for later inputs
        }
        client.startTls();
    }
};

}  // namespace net::proto

namespace {

using net::proto::QuorixClient;
using net::proto::QuorixClientTestAccess;

// As large as the Python client's: one message payload at most this size.
constexpr size_t IN_BUF_CAPACITY = 1048576;
const std::string QUERY = "MATCH (n) RETURN n";
// The result limit of odd-length inputs: a few messages' worth.
constexpr uint64_t RESULT_LIMIT = 256 * 1024;

struct ClientUnderTest {
    db::LocalMemory memory;
    QuorixClient client {"127.0.0.1", "1", &memory, IN_BUF_CAPACITY};
};

ClientUnderTest& clientUnderTest() {
    static ClientUnderTest instance;
    return instance;
}

// True when bytes wait unread on `fd`.
bool hasUnreadBytes(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The server side of TLS: a self-signed P-256 certificate made once.
SSL_CTX* serverTlsContext() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (made == nullptr || key == nullptr || cert == nullptr) {
            std::fprintf(stderr, "cannot make the server's TLS context\n");
            std::abort();
        }
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(made, cert) != 1 ||
            SSL_CTX_use_PrivateKey(made, key) != 1) {
            std::fprintf(stderr, "cannot make the server's TLS certificate\n");
            std::abort();
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        return made;
    }();
    return ctx;
}

// The server end of every input's socket pair, served by one thread for the whole run.
class ServerThread {
public:
    ServerThread() : _thread([this] { run(); }) {}

    // Hands the server its end of a new connection and the bytes to answer with.
    void serve(int fd, size_t requestLength, const uint8_t* data, size_t size, bool tls) {
        const std::lock_guard lock(_mutex);
        _job = Job {fd, requestLength, data, size, tls};
        setStateLocked(State::Serving);
    }

    // Waits until the server has written the whole answer (and ended its side), or is blocked
    // on a socket that holds bytes the client has not read: either way, what the client sees
    // next no longer depends on timing.
    void awaitWrittenOrBlocked(int clientFd) {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _state != State::Serving; });
            if (_state == State::Idle || hasUnreadBytes(clientFd)) {
                return;
            }
            // Blocked, but the client has read everything since: the server is about to write
            // again.
            const uint64_t seen = _changes;
            _changed.wait(lock, [&] { return _changes != seen; });
        }
    }

    // Waits until the server is done with the connection.
    void awaitIdle() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _state == State::Idle; });
    }

private:
    struct Job {
        int fd;
        size_t requestLength;
        const uint8_t* data;
        size_t size;
        bool tls;
    };
    enum class State { Idle, Serving, Blocked };

    void setStateLocked(State state) {
        _state = state;
        ++_changes;
        _changed.notify_all();
    }

    void setState(State state) {
        const std::lock_guard lock(_mutex);
        setStateLocked(state);
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [this] { return _state == State::Serving; });
                job = _job;
            }
            if (job.tls) {
                serveTls(job);
            } else if (readRequest(job.fd, job.requestLength) && writeAll(job)) {
                ::shutdown(job.fd, SHUT_WR);
            }
            // The target closes the descriptor once the client is done with the connection.
            setState(State::Idle);
        }
    }

    // Reads the request's `length` bytes; false when the client closed the connection first.
    static bool readRequest(int fd, size_t length) {
        char buffer[4096];
        while (length > 0) {
            const ssize_t got = ::recv(fd, buffer, std::min(length, sizeof(buffer)), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            length -= static_cast<size_t>(got);
        }
        return true;
    }

    // Waits, reported as Blocked, until the socket has room again.
    void awaitWritable(int fd) {
        setState(State::Blocked);
        pollfd writable {fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        setState(State::Serving);
    }

    // The same over TLS: handshake, read the request, write the input, send close_notify and
    // end the stream. Reads block; writes report Blocked while the socket is full, as plain
    // writes do.
    void serveTls(const Job& job) {
        SSL* ssl = SSL_new(serverTlsContext());
        if (ssl == nullptr || SSL_set_fd(ssl, job.fd) != 1) {
            std::fprintf(stderr, "cannot start the server's TLS session\n");
            std::abort();
        }
        if (SSL_accept(ssl) == 1 && readTlsRequest(ssl, job.requestLength)) {
            ::fcntl(job.fd, F_SETFL, ::fcntl(job.fd, F_GETFL) | O_NONBLOCK);
            if (writeAllTls(ssl, job)) {
                SSL_shutdown(ssl);  // close_notify, when the socket has room for it
                ::shutdown(job.fd, SHUT_WR);
            }
        }
        SSL_free(ssl);
    }

    static bool readTlsRequest(SSL* ssl, size_t length) {
        char buffer[4096];
        while (length > 0) {
            size_t got = 0;
            if (SSL_read_ex(ssl, buffer, std::min(length, sizeof(buffer)), &got) != 1) {
                return false;
            }
            length -= got;
        }
        return true;
    }

    bool writeAllTls(SSL* ssl, const Job& job) {
        size_t done = 0;
        while (done < job.size) {
            size_t put = 0;
            const int result = SSL_write_ex(ssl, job.data + done, job.size - done, &put);
            if (result == 1) {
                done += put;
                continue;
            }
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_WRITE) {
                awaitWritable(job.fd);
            } else if (error == SSL_ERROR_WANT_READ) {
                pollfd readable {job.fd, POLLIN, 0};
                ::poll(&readable, 1, -1);
            } else {
                return false;
            }
        }
        return true;
    }

    // Writes the input, reporting Blocked while the socket is full. False when the client
    // closed its end (it refused the response part-way).
    bool writeAll(const Job& job) {
        size_t done = 0;
        while (done < job.size) {
            const ssize_t sent = ::send(job.fd, job.data + done, job.size - done,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                awaitWritable(job.fd);
            } else {
                return false;
            }
        }
        return true;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    Job _job {};
    State _state {State::Idle};
    uint64_t _changes {0};  // counts state changes
    std::thread _thread;
};

ServerThread& serverThread() {
    static ServerThread* instance = [] {
        // OpenSSL's socket writes do not pass MSG_NOSIGNAL: a client that closed its end
        // must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        return new ServerThread;  // runs until the process ends
    }();
    return *instance;
}

// How a query's response is read.
enum class Reading { Query, Stream, Arrow };

// Runs one query; true when it succeeded (the connection is still open).
bool runQuery(ClientUnderTest& target, Reading reading) {
    const bool streamed = reading == Reading::Stream;
    try {
        if (reading == Reading::Arrow) {
            fuzzing::ArrowAccumulation result;
            result.setCharge([&](uint64_t bytes) { target.client.chargeResult(bytes); });
            target.client.sendColumnarQuery(
                QUERY, [&](const db::Dataframe* dataframe, net::proto::ColumnarColumns& columnar) {
                    result.deliver(dataframe, columnar);
                });
            result.inspect();
        } else if (streamed) {
            // As query_stream() read as Arrow: the response head first, then columnar dataframes.
            fuzzing::StreamedArrow result;
            target.client.beginQuery(QUERY, true);
            target.client.readResponseHead();
            target.client.setColumnarOutput(true);
            while (const db::Dataframe* dataframe = target.client.nextDataframe()) {
                result.deliver(dataframe, std::move(target.client.columnarColumns()));
            }
            (void)target.client.finishQuery();
        } else {
            fuzzing::ResultAccumulation result(&target.memory);
            result.setCharge([&](uint64_t bytes) { target.client.chargeResult(bytes); });
            target.client.sendQuery(QUERY, [&](const db::Dataframe* dataframe) {
                result.deliver(dataframe);
            });
            result.inspect();
        }
        return true;
    } catch (const FatalException& error) {
        fuzzing::requireDocumentedFatal(error);
    } catch (const QuorixException&) {
        // A refused response: the query fails with a message and the client disconnects.
        if (streamed && target.client.queryInProgress()) {
            target.client.abandonQuery();  // a batch the stream could not make
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClientUnderTest& target = clientUnderTest();
    ServerThread& server = serverThread();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    QuorixClientTestAccess::adoptSocket(target.client, ends[0]);
    target.client.setMaxResultBytes(size % 2 == 1 ? std::optional<uint64_t>(RESULT_LIMIT)
                                                  : std::nullopt);
    const bool overTls = (size / 6) % 4 == 3;
    server.serve(ends[1], QuorixClientTestAccess::requestLength(target.client, QUERY), data, size,
                 overTls);
    if (overTls) {
        try {
            QuorixClientTestAccess::startTls(target.client);
        } catch (const QuorixException& error) {
            std::fprintf(stderr, "TLS handshake failed: %s\n", error.what());
            std::abort();
        }
    }

    constexpr Reading READINGS[] = {Reading::Query, Reading::Stream, Reading::Arrow};
    const Reading reading = READINGS[(size / 2) % 3];
    if (runQuery(target, reading)) {
        server.awaitWrittenOrBlocked(ends[0]);
        if (runQuery(target, reading)) {
            std::fprintf(stderr, "A second query succeeded on the bytes of one response\n");
            std::abort();
        }
    }
    // Closing the client's end also releases a server blocked on a full socket.
    target.client.disconnect();
    server.awaitIdle();
    ::close(ends[1]);
    target.memory.releaseAllColumns();
    return 0;
}
