#pragma once

#include <cstddef>
#include <string>

// OpenSSL's connection type, kept out of the headers that include this one.
struct ssl_st;

namespace net::proto {

class TlsContext;

// The TLS layer of one client connection over a connected, non-blocking TCP socket that the
// caller owns. Each operation runs without waiting and says what it needs to go on (the socket
// readable or writable), so that the caller's waits (timeout, deadline, cancellation, signals)
// apply to TLS exactly as to plain reads and writes. Socket writes never raise SIGPIPE.
class TlsSession {
public:
    enum class Step : unsigned char {
        Done,         // the operation completed (read/write: some bytes moved)
        WantRead,     // call again once the socket is readable
        WantWrite,    // call again once the socket is writable
        Closed,       // the peer ended the stream (close_notify, or the TCP end of stream)
        SystemError,  // a socket call failed; systemError() is its errno
        Failed,       // TLS failed (handshake, verification, a bad record); failure() says why
    };

    // `peerName`: the host name or IP address the certificate must be valid for; a name is
    // also sent as SNI. With `verify` off the certificate is not checked at all.
    TlsSession(const TlsContext& context, int fd, const std::string& peerName);
    ~TlsSession();

    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Step handshake();
    Step read(void* dst, size_t n, size_t* got);
    Step write(const void* src, size_t n, size_t* put);
    // Looks for one byte of application data without taking it: Done when there is some.
    Step peek();
    // True when a record already decrypted holds data that no read has taken yet.
    bool hasDecryptedData() const;

    const std::string& failure() const { return _failure; }
    int systemError() const { return _io.lastErrno; }
    // True when the first bytes the server sent begin an HTTP response: a plain HTTP server
    // answering the handshake.
    bool peerSpokePlainHttp() const;

    // What the socket callbacks need; the session's address is stable (never moved).
    struct SocketIo {
        int fd;
        int lastErrno;
        char first[5];     // the first bytes received, to tell what the server spoke
        size_t firstLen;
    };

private:
    Step outcome(int result);

    ssl_st* _ssl {nullptr};
    SocketIo _io;
    std::string _failure;
    std::string _trustStore;  // the context's, named by a verification failure
};

}  // namespace net::proto
