// The HTTP request of a query: head building and the gather write of head and body.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/IoVectorCursor.h"
#include "net/quorix_proto_client/QuorixClient.h"

namespace net::proto {

namespace {

bool isUnreservedUrlByte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
           byte == '~';
}

// Letters, digits and "-._~" stay as they are; every other byte becomes %XX (upper case hex).
void appendPercentEncoded(std::string& out, std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreservedUrlByte(byte)) {
            out += c;
        } else {
            out += '%';
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0x0F];
        }
    }
}

// "head" for the all-bits-set selector, otherwise lower case hex without leading zeros.
void appendSelector(std::string& out, uint64_t selector) {
    if (selector == QuorixClient::HEAD) {
        out += "head";
    } else {
        fmt::format_to(std::back_inserter(out), "{:x}", selector);
    }
}

}  // namespace

std::string QuorixClient::buildRequestHead(size_t bodyLength) const {
    // Every value written here was refused at assignment if it held a control character, so
    // none can end a line early and add a header or request line of its own.
    std::string head;
    head.reserve(256);
    head += "POST /query?graph=";
    appendPercentEncoded(head, _graphName);
    head += "&commit=";
    appendSelector(head, _commitHash);
    head += "&change=";
    appendSelector(head, _changeID);
    head += " HTTP/1.1\r\n";
    head += "Host: ";
    head += hostHeaderValue();
    head += "\r\n";
    head += "Content-type: application/quorix-proto\r\n";
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", bodyLength);
    if (!_authToken.empty()) {
        head += "Authorization: Bearer ";
        head += _authToken;
        head += "\r\n";
    }
    head += "Connection: Keep-Alive\r\n";
    head += "\r\n";
    return head;
}

bool QuorixClient::requireQuietConnection() {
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

void QuorixClient::sendRequest(const std::string& body) {
    const std::string head = buildRequestHead(body.size());
    // sendmsg only reads through the vectors; iovec simply has no const variant.
    IoVectorCursor<2> unsent({iovec {const_cast<char*>(head.data()), head.size()},
                              iovec {const_cast<char*>(body.data()), body.size()}});
    while (!unsent.done()) {
        // A full socket buffer is waited out (poll for room), never spun on.
        const ssize_t sent = sendSome(unsent.pending(), unsent.pendingCount());
        if (sent < 0) {
            throw connectionError(
                fmt::format("Failed to send HTTP request: {}", std::strerror(errno)));
        }
        if (sent == 0) {
            throw connectionError("sendmsg returned 0");
        }
        unsent.advance(static_cast<size_t>(sent));
    }
}

}  // namespace net::proto
