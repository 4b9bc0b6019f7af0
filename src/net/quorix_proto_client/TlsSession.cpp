#include "net/quorix_proto_client/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/IpAddress.h"
#include "net/quorix_proto_client/TlsContext.h"

namespace net::proto {

namespace {

using SocketIo = TlsSession::SocketIo;

SocketIo& ioOf(BIO* bio) {
    return *static_cast<SocketIo*>(BIO_get_data(bio));
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The socket BIO: send() with MSG_NOSIGNAL, so that writing to a connection the server closed
// reports EPIPE instead of killing the process, and the errno of the last failure kept where
// the session can read it (OpenSSL's own calls may change errno afterwards).
int socketWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketIo& io = ioOf(bio);
    const ssize_t sent = ::send(io.fd, data, static_cast<size_t>(length),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        io.lastErrno = errno;
        if (wouldBlock(io.lastErrno)) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
    return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    SocketIo& io = ioOf(bio);
    const ssize_t received = ::recv(io.fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (received < 0) {
        io.lastErrno = errno;
        if (wouldBlock(io.lastErrno)) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
    const size_t kept = std::min(sizeof(io.first) - io.firstLen, static_cast<size_t>(received));
    std::memcpy(io.first + io.firstLen, data, kept);
    io.firstLen += kept;
    return static_cast<int>(received);
}

long socketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the socket, so there is never anything to flush; every other
    // control (kTLS, pending counts, ...) is unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                        "quorix socket");
        if (made == nullptr || BIO_meth_set_write(made, socketWrite) != 1 ||
            BIO_meth_set_read(made, socketRead) != 1 ||
            BIO_meth_set_ctrl(made, socketControl) != 1 ||
            BIO_meth_set_create(made, socketCreate) != 1) {
            BIO_meth_free(made);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return made;
    }();
    return method;
}

[[noreturn]] void throwSetupFailure() {
    throw QuorixException(
        fmt::format("TLS set-up failed: {}", takeTlsErrorReason("out of memory")),
        ErrorKind::Tls);
}

}  // namespace

TlsSession::TlsSession(const TlsContext& context, int fd, const std::string& peerName)
    : _io {fd, 0, {}, 0}, _trustStore(context.trustStore()) {
    const BIO_METHOD* method = socketMethod();
    if (method == nullptr) {
        throwSetupFailure();
    }
    _ssl = SSL_new(context.get());
    if (_ssl == nullptr) {
        throwSetupFailure();
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(_ssl);
        throwSetupFailure();
    }
    BIO_set_data(bio, &_io);
    SSL_set_bio(_ssl, bio, bio);  // the session owns the BIO from here on
    // Reads take whatever the socket holds, several records at once, instead of one record
    // header and one body per system call.
    SSL_set_read_ahead(_ssl, 1);

    // An IP address is verified against the certificate's IP entries and is never sent as
    // SNI (which carries host names only); a name is both.
    bool named = true;
    if (isIpAddress(peerName)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), peerName.c_str()) == 1;
    } else {
        SSL_set_hostflags(_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(_ssl, peerName.c_str()) == 1 &&
                SSL_set1_host(_ssl, peerName.c_str()) == 1;
    }
    if (!named) {
        SSL_free(_ssl);
        throw QuorixException(fmt::format("TLS set-up failed: cannot verify the name '{}': {}",
                                          peerName, takeTlsErrorReason("invalid name")),
                              ErrorKind::Tls);
    }
}

TlsSession::~TlsSession() {
    // No close_notify: the connection is dropped, and HTTP's own framing already tells where
    // each response ends. Writing the alert could also block or fail on a broken connection.
    SSL_free(_ssl);
}

TlsSession::Step TlsSession::outcome(int result) {
    const int error = SSL_get_error(_ssl, result);
    switch (error) {
        case SSL_ERROR_NONE:
            return Step::Done;
        case SSL_ERROR_WANT_READ:
            return Step::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return Step::Closed;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                ERR_clear_error();
                return _io.lastErrno != 0 ? Step::SystemError : Step::Closed;
            }
            break;
        case SSL_ERROR_SSL:
            // The stream ended without close_notify: for the reader a closed connection like
            // any other, whose texts say where it was cut.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                return Step::Closed;
            }
            break;
        default:
            break;
    }
    // "certificate verify failed" alone does not say what was wrong with the certificate: the
    // verification's own result does ("hostname mismatch", "certificate has expired", ...);
    // and a trust store the client found itself is named, since the caller did not choose it.
    const bool verification =
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    _failure = takeTlsErrorReason("unexpected TLS failure");
    if (verification) {
        const long verified = SSL_get_verify_result(_ssl);
        if (verified != X509_V_OK) {
            _failure += ": ";
            _failure += X509_verify_cert_error_string(verified);
        }
        if (!_trustStore.empty()) {
            _failure += fmt::format(" (trust store: {})", _trustStore);
        }
    }
    return Step::Failed;
}

TlsSession::Step TlsSession::handshake() {
    ERR_clear_error();
    _io.lastErrno = 0;
    const int result = SSL_connect(_ssl);
    return result == 1 ? Step::Done : outcome(result);
}

TlsSession::Step TlsSession::read(void* dst, size_t n, size_t* got) {
    ERR_clear_error();
    _io.lastErrno = 0;
    *got = 0;
    const int result = SSL_read_ex(_ssl, dst, n, got);
    return result == 1 ? Step::Done : outcome(result);
}

TlsSession::Step TlsSession::write(const void* src, size_t n, size_t* put) {
    ERR_clear_error();
    _io.lastErrno = 0;
    *put = 0;
    const int result = SSL_write_ex(_ssl, src, n, put);
    return result == 1 ? Step::Done : outcome(result);
}

TlsSession::Step TlsSession::peek() {
    ERR_clear_error();
    _io.lastErrno = 0;
    char byte;
    size_t got = 0;
    const int result = SSL_peek_ex(_ssl, &byte, 1, &got);
    return result == 1 ? Step::Done : outcome(result);
}

bool TlsSession::peerSpokePlainHttp() const {
    return std::string_view(_io.first, _io.firstLen) == "HTTP/";
}

bool TlsSession::hasDecryptedData() const {
    return SSL_pending(_ssl) > 0;
}

}  // namespace net::proto
