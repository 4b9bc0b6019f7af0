// The TLS side of QuorixConnection: its settings, the handshake, and the reads and writes that
// go through the TLS session when one is open (plain sockets otherwise); the connection as the
// response reader's source of bytes.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixConnection.h"

namespace net::proto {

void QuorixConnection::setTlsVerify(bool enabled) {
    _tls.verify = enabled;
    _tlsContext.reset();
}

void QuorixConnection::setTlsCaFile(std::optional<std::string> path) {
    if (path) {
        TlsContext::checkCaFile(*path);
    }
    _tls.caFile = std::move(path);
    _tlsContext.reset();
}

void QuorixConnection::setTlsCaDir(std::optional<std::string> path) {
    if (path) {
        TlsContext::checkCaDir(*path);
    }
    _tls.caDir = std::move(path);
    _tlsContext.reset();
}

void QuorixConnection::setTlsClientCertificate(std::optional<std::string> certFile,
                                           std::optional<std::string> keyFile) {
    if (certFile.has_value() != keyFile.has_value()) {
        throw std::invalid_argument(
            "A TLS client certificate needs both its certificate file and its key file "
            "(or neither, to remove it)");
    }
    if (certFile) {
        TlsContext::checkClientCertificate(*certFile, *keyFile);
    }
    _tls.certFile = std::move(certFile);
    _tls.keyFile = std::move(keyFile);
    _tlsContext.reset();
}

void QuorixConnection::setTlsServerName(std::optional<std::string> name) {
    if (name) {
        if (name->empty()) {
            throw std::invalid_argument("Invalid TLS server name: empty");
        }
        rejectControlChars("TLS server name", *name);
    }
    _tls.serverName = std::move(name);
}

QuorixException QuorixConnection::tlsError() const {
    return QuorixException(
        fmt::format("TLS error on the connection to {}:{}: {}", _host, _port,
                    _tlsSession ? _tlsSession->failure() : std::string("no TLS session")),
        ErrorKind::Tls);
}

template <typename TlsCall>
TlsSession::Step QuorixConnection::tlsTransfer(Wait what, size_t* moved, TlsCall&& call) {
    for (;;) {
        throwIfCancelled(what);
        throwIfPastDeadline();
        const TlsSession::Step step = call(moved);
        if (step == TlsSession::Step::WantRead) {
            awaitReady(_socket, POLLIN, what);
        } else if (step == TlsSession::Step::WantWrite) {
            awaitReady(_socket, POLLOUT, what);
        } else {
            return step;
        }
    }
}

void QuorixConnection::startTls() {
    if (!_tlsContext) {
        _tlsContext = std::make_unique<TlsContext>(_tls);
    }
    _tlsSession = std::make_unique<TlsSession>(*_tlsContext, _socket,
                                               _tls.serverName.value_or(resolvableHost()));
    size_t unused = 0;
    TlsSession::Step step {};
    try {
        step = tlsTransfer(Wait::Connect, &unused, [&](size_t*) { return _tlsSession->handshake(); });
    } catch (const QuorixException& error) {
        if (error.kind() != ErrorKind::Timeout || _tlsSession->peerSpokePlainHttp()) {
            throw;
        }
        // A server that waits for a request without answering the ClientHello is most likely
        // one that does not speak TLS.
        throw QuorixException(
            fmt::format("TLS handshake with {}:{} timed out after {:g} s (is TLS on at this "
                        "port?)",
                        _host, _port, _timeoutSeconds.value_or(0)),
            ErrorKind::Timeout);
    }
    std::string reason;
    if (step != TlsSession::Step::Done && _tlsSession->peerSpokePlainHttp()) {
        throw QuorixException(
            fmt::format("TLS handshake with {}:{} failed: the server answered in plain HTTP "
                        "(is TLS on at this port?)",
                        _host, _port),
            ErrorKind::Tls);
    }
    switch (step) {
        case TlsSession::Step::Done:
            return;
        case TlsSession::Step::Closed:
            reason = "the server closed the connection";
            break;
        case TlsSession::Step::SystemError:
            reason = std::strerror(_tlsSession->systemError());
            break;
        default:
            reason = _tlsSession->failure();
            break;
    }
    throw QuorixException(
        fmt::format("TLS handshake with {}:{} failed: {}", _host, _port, reason),
        ErrorKind::Tls);
}

namespace {

// The most a TLS record carries.
constexpr size_t GATHER_BYTES = 16384;

iovec* firstNonEmpty(iovec* vectors, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (vectors[i].iov_len > 0) {
            return &vectors[i];
        }
    }
    return vectors;
}

}  // namespace

ssize_t QuorixConnection::receiveSome(Wait what, iovec* vectors, size_t count) {
    if (!_tlsSession) {
        msghdr message {};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        return transfer(POLLIN, what, [&] { return ::recvmsg(_socket, &message, MSG_DONTWAIT); });
    }
    // TLS reads fill one destination at a time; the callers go on until they have it all.
    iovec* into = firstNonEmpty(vectors, count);
    size_t got = 0;
    switch (tlsTransfer(what, &got, [&](size_t* moved) {
        return _tlsSession->read(into->iov_base, into->iov_len, moved);
    })) {
        case TlsSession::Step::Done:
            return static_cast<ssize_t>(got);
        case TlsSession::Step::Closed:
            return 0;
        case TlsSession::Step::SystemError:
            errno = _tlsSession->systemError();
            return -1;
        default:
            throw tlsError();
    }
}

ssize_t QuorixConnection::receiveNow(std::span<iovec> into, short* waitFor) {
    return counted(receiveNowUncounted(into, waitFor), _bytesReceived);
}

ssize_t QuorixConnection::receiveNowUncounted(std::span<iovec> into, short* waitFor) {
    *waitFor = POLLIN;
    if (!_tlsSession) {
        msghdr message {};
        message.msg_iov = into.data();
        message.msg_iovlen = into.size();
        for (;;) {
            const ssize_t result = ::recvmsg(_socket, &message, MSG_DONTWAIT);
            if (result >= 0 || errno != EINTR) {
                return result;
            }
        }
    }
    iovec* target = firstNonEmpty(into.data(), into.size());
    size_t got = 0;
    switch (_tlsSession->read(target->iov_base, target->iov_len, &got)) {
        case TlsSession::Step::Done:
            return static_cast<ssize_t>(got);
        case TlsSession::Step::WantRead:
            errno = EAGAIN;
            return -1;
        case TlsSession::Step::WantWrite:
            *waitFor = POLLOUT;
            errno = EAGAIN;
            return -1;
        case TlsSession::Step::Closed:
            return 0;
        case TlsSession::Step::SystemError:
            errno = _tlsSession->systemError();
            return -1;
        default:
            throw tlsError();
    }
}

bool QuorixConnection::requireQuiet() {
    // One look, without waiting: a byte on the socket before the request is sent can only be
    // an answer to something already finished, which the next read would take for this query's.
    if (_tlsSession) {
        // Through TLS, which also takes in what is not data (session tickets, alerts) and
        // looks at the bytes it has buffered already.
        switch (_tlsSession->peek()) {
            case TlsSession::Step::Done:
                throw protocolError(
                    "Unexpected data from the server before the request was sent");
            case TlsSession::Step::Closed:
                return true;
            case TlsSession::Step::SystemError:
                return _tlsSession->systemError() == ECONNRESET;
            case TlsSession::Step::Failed:
                // An alert the server sent since the last response (e.g. refusing the
                // client's certificate): reconnecting would meet the same refusal.
                throw tlsError();
            default:
                return false;
        }
    }
    char byte;
    for (;;) {
        const ssize_t peeked = ::recv(_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            throw protocolError("Unexpected data from the server before the request was sent");
        }
        if (peeked == 0 || (peeked < 0 && errno == ECONNRESET)) {
            return true;  // closed by the server while idle
        }
        // Nothing to read is the normal case; any other error is left to the request and the
        // response to report as they always have.
        if (errno != EINTR) {
            return false;
        }
    }
}

ssize_t QuorixConnection::receive(HttpResponseReader::Phase phase, std::span<iovec> into) {
    const Wait what =
        phase == HttpResponseReader::Phase::Head ? Wait::ResponseHead : Wait::ResponseBody;
    return counted(receiveSome(what, into.data(), into.size()), _bytesReceived);
}

QuorixException QuorixConnection::receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                             int error) const {
    return reader.readFailure(result, error, _tlsSession != nullptr, _host, _port);
}

bool QuorixConnection::holdsReceivedBytes() const {
    return _tlsSession && _tlsSession->hasDecryptedData();
}

ssize_t QuorixConnection::sendSome(iovec* vectors, size_t count) {
    return counted(sendSomeUncounted(vectors, count), _bytesSent);
}

ssize_t QuorixConnection::sendSomeUncounted(iovec* vectors, size_t count) {
    if (!_tlsSession) {
        msghdr message {};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        return transfer(POLLOUT, Wait::Send, [&] {
            return ::sendmsg(_socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    }
    // Small pieces (the request head, a short query) go out together, as one record: written
    // one by one they would make records, and TCP segments, of their own.
    const iovec* from = firstNonEmpty(vectors, count);
    std::array<char, GATHER_BYTES> gathered;
    const char* data = static_cast<const char*>(from->iov_base);
    size_t length = from->iov_len;
    if (length < gathered.size()) {
        length = 0;
        for (const iovec* piece = from; piece != vectors + count && length < gathered.size();
             ++piece) {
            const size_t taken = std::min(piece->iov_len, gathered.size() - length);
            std::memcpy(gathered.data() + length, piece->iov_base, taken);
            length += taken;
        }
        data = gathered.data();
    }
    size_t put = 0;
    switch (tlsTransfer(Wait::Send, &put, [&](size_t* moved) {
        return _tlsSession->write(data, length, moved);
    })) {
        case TlsSession::Step::Done:
            return static_cast<ssize_t>(put);
        case TlsSession::Step::Closed:
            errno = EPIPE;
            return -1;
        case TlsSession::Step::SystemError:
            errno = _tlsSession->systemError();
            return -1;
        default:
            throw tlsError();
    }
}

}  // namespace net::proto
