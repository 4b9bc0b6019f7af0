// The HTTP request of a query: head building and the gather write of head and body.

#include <sys/uio.h>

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
    head += _connection.hostHeaderValue();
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

void QuorixClient::sendRequest(const std::string& body) {
    const std::string head = buildRequestHead(body.size());
    // sendmsg only reads through the vectors; iovec simply has no const variant.
    IoVectorCursor<2> unsent({iovec {const_cast<char*>(head.data()), head.size()},
                              iovec {const_cast<char*>(body.data()), body.size()}});
    while (!unsent.done()) {
        // A full socket buffer is waited out (poll for room), never spun on.
        const ssize_t sent = _connection.sendSome(unsent.pending(), unsent.pendingCount());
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
