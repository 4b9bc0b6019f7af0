// The HTTP response of a query: the head with its status line, then the chunked body in which
// every chunk is one protocol message behind a fixed-width (8 hex digit) size line.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/Assert.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/IoVectorCursor.h"
#include "net/quorix_proto_client/QuorixClient.h"

namespace net::proto {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

[[noreturn]] void throwMalformedStatusLine() {
    throw QuorixException("Malformed HTTP response status line");
}

// The status code as a decimal text without leading zeros ("0" for an empty or all-zero code),
// so that a code of any length is compared and shown without overflowing an integer.
std::string_view canonicalStatusCode(std::string_view digits) {
    const size_t firstSignificant = digits.find_first_not_of('0');
    return firstSignificant == std::string_view::npos ? "0" : digits.substr(firstSignificant);
}

// `head` is the response head up to (not including) its blank line. Only the status code is
// examined (the reason phrase goes with a refusal); the protocol version and all header fields
// are ignored.
void checkStatus(std::string_view head) {
    const std::string_view statusLine = head.substr(0, head.find(CRLF));
    if (statusLine.empty()) {
        throwMalformedStatusLine();
    }
    const size_t space = statusLine.find(' ');
    if (space == std::string_view::npos) {
        throwMalformedStatusLine();
    }
    std::string_view code = statusLine.substr(space + 1);
    const size_t reasonSpace = code.find(' ');
    const std::string_view reason =
        reasonSpace == std::string_view::npos ? std::string_view {} : code.substr(reasonSpace + 1);
    code = code.substr(0, reasonSpace);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw QuorixException("Malformed HTTP status code");
    }
    const std::string_view value = canonicalStatusCode(code);
    if (value != "200") {
        throw HttpStatusException(std::string(value), std::string(reason));
    }
}

// Value of one size-line digit, or -1 when it is not a hex digit (either case).
int hexDigitValue(char c) {
    if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
    }
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

void QuorixClient::recvHttpResponseHeaders() {
    _scratchPos = 0;
    _scratchLen = 0;
    size_t blankLine = std::string_view::npos;
    for (;;) {
        do {
            fillScratch();
        } while (_scratchLen < BLANK_LINE.size());
        blankLine = std::string_view(_scratch.data(), _scratchLen).find(BLANK_LINE);
        if (blankLine != std::string_view::npos) {
            break;
        }
        if (_scratchLen == SCRATCH_CAPACITY) {
            throw QuorixException("HTTP response headers exceed scratch capacity");
        }
    }
    if (blankLine == 0) {
        throwMalformedStatusLine();
    }
    checkStatus(std::string_view(_scratch.data(), blankLine));
    _scratchPos = blankLine + BLANK_LINE.size();
}

void QuorixClient::fillScratch() {
    if (_scratchLen == SCRATCH_CAPACITY) {
        throw QuorixException("HTTP scratch buffer full");
    }
    iovec into {_scratch.data() + _scratchLen, SCRATCH_CAPACITY - _scratchLen};
    const ssize_t received = receiveSome(Wait::ResponseHead, &into, 1);
    if (received > 0) {
        _scratchLen += static_cast<size_t>(received);
        return;
    }
    if (received == 0) {
        throw connectionError("Connection closed during HTTP read");
    }
    throw connectionError(fmt::format("Failed to read HTTP response: {}", std::strerror(errno)));
}

size_t QuorixClient::takeFromScratch(char* dst, size_t n) {
    const size_t taken = std::min(n, _scratchLen - _scratchPos);
    if (taken > 0) {
        std::memcpy(dst, _scratch.data() + _scratchPos, taken);
        _scratchPos += taken;
    }
    return taken;
}

void QuorixClient::recvExactly(void* dst, size_t n) {
    char* out = static_cast<char*>(dst);
    size_t have = takeFromScratch(out, n);
    while (have < n) {
        iovec into {out + have, n - have};
        const ssize_t received = receiveSome(Wait::ResponseBody, &into, 1);
        if (received > 0) {
            have += static_cast<size_t>(received);
        } else if (received == 0) {
            throw connectionError("Connection closed mid-response");
        } else {
            throw connectionError(
                fmt::format("Failed to read response body: {}", std::strerror(errno)));
        }
    }
}

void QuorixClient::recvCrlf() {
    char bytes[2];
    recvExactly(bytes, sizeof(bytes));
    if (bytes[0] != '\r' || bytes[1] != '\n') {
        throw QuorixException("Expected CRLF between chunks");
    }
}

size_t QuorixClient::recvChunkSizeLine() {
    char line[10];
    recvExactly(line, sizeof(line));
    if (line[8] != '\r' || line[9] != '\n') {
        throw QuorixException("Malformed chunk size line: expected CRLF after hex digits");
    }
    size_t size = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexDigitValue(line[i]);
        if (digit < 0) {
            throw QuorixException("Invalid character in chunk size line");
        }
        size = size * 16 + static_cast<size_t>(digit);
    }
    return size;
}

void QuorixClient::recvChunkBody(size_t chunkSize, ProtoHeader* header) {
    constexpr CheckSite chunkHoldsHeader {"net/quorix_proto_client/QuorixClient", 376};
    vexAssert(chunkSize >= ProtoHeader::wireSize(), chunkHoldsHeader,
              "Chunk smaller than ProtoHeader");
    const size_t payloadLen = chunkSize - ProtoHeader::wireSize();
    _inBuf.clear();
    if (payloadLen > _inBuf.capacity()) {
        throw QuorixException("Server proto payload exceeds client inbuf capacity");
    }

    // Header bytes and payload are filled in one pass: first from what the head read left in
    // the scratch area, then by scatter reads straight from the socket into both places.
    IoVectorCursor<2> missing({iovec {_headerBytes.data(), _headerBytes.size()},
                               iovec {_inBuf.data(), payloadLen}});
    _scratchPos += missing.fillFrom(_scratch.data() + _scratchPos, _scratchLen - _scratchPos);
    while (!missing.done()) {
        const ssize_t received =
            receiveSome(Wait::ResponseBody, missing.pending(), missing.pendingCount());
        if (received < 0) {
            throw connectionError(fmt::format("readv failed: {}", std::strerror(errno)));
        }
        if (received == 0) {
            throw connectionError("Connection closed mid-chunk");
        }
        missing.advance(static_cast<size_t>(received));
    }

    _inBuf.setSize(payloadLen);
    *header = ProtoHeader::decode(_headerBytes.data(), _headerBytes.size());
}

}  // namespace net::proto
