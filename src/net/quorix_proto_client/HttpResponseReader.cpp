/*
 * Decodes a chunked HTTP response step by step without doing any I/O itself. The caller runs
 * next() until it returns NeedBytes, reads into the memory that wanted() names, reports the count
 * to received() and calls next() again; readFailure() turns a failed read into an error. Body
 * bytes that arrive together with the head stay in _head between _headPos and _headLen, and later
 * steps use them up before asking for more. _state goes from Head through SizeLine, ChunkBody and
 * ChunkCrlf, repeats the last three for further chunks, and ends through LastCrlf in Done.
 */
#include "net/quorix_proto_client/HttpResponseReader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/Assert.h"

namespace net::proto {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";
constexpr size_t SIZE_LINE_BYTES = 10;  // 8 hex digits, CR LF

[[noreturn]] void throwMalformedStatusLine() {
    throw QuorixException("Malformed HTTP response status line");
}

// The status code as a decimal text without leading zeros ("0" for an empty or all-zero code),
// so that a code of any length is compared and shown without overflowing an integer.
std::string_view canonicalStatusCode(std::string_view digits) {
    // For "0200" the first significant digit is at index 1, so the result is "200" and
    // checkStatus() accepts the response.
    const size_t firstSignificant = digits.find_first_not_of('0');
    return firstSignificant == std::string_view::npos ? "0" : digits.substr(firstSignificant);
}

// Folds only `text`, and only its ASCII letters, so a capital in `lowerCase` would never match.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// The value of the head's first Retry-After field, without the blanks around it; nullopt when
// there is none. The head holds no CR or LF inside a line, so the value is one line's text.
std::optional<std::string> retryAfterOf(std::string_view head) {
    constexpr std::string_view BLANKS = " \t";
    // Starting at the CRLF that ends the status line keeps that line from being taken for a field.
    // A head without a CRLF has no fields and skips the loop.
    size_t lineStart = head.find(CRLF);
    while (lineStart != std::string_view::npos) {
        lineStart += CRLF.size();
        // The last line has no CRLF of its own, because the head comes without its blank line;
        // min() then turns npos into the end of the head.
        const size_t lineEnd = std::min(head.find(CRLF, lineStart), head.size());
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon),
                                                                  "retry-after")) {
            std::string_view value = line.substr(colon + 1);
            // A value of blanks alone becomes empty: the prefix is capped at the value's size, and
            // in the next statement npos + 1 wraps to 0.
            value.remove_prefix(std::min(value.find_first_not_of(BLANKS), value.size()));
            value = value.substr(0, value.find_last_not_of(BLANKS) + 1);
            return std::string(value);
        }
        // Stays on the CRLF, since the top of the loop steps over it.
        lineStart = lineEnd < head.size() ? lineEnd : std::string_view::npos;
    }
    return std::nullopt;
}

// `head` is the response head up to (not including) its blank line. Only the status code is
// examined (the reason phrase, and a Retry-After field, go with a refusal); the protocol
// version and the other header fields are ignored.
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
    // An empty code passes this test, as all_of holds for no characters, and is then refused as
    // status "0".
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw QuorixException("Malformed HTTP status code");
    }
    const std::string_view value = canonicalStatusCode(code);
    if (value != "200") {
        throw HttpStatusException(std::string(value), std::string(reason), retryAfterOf(head));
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

// headCapacity limits the head including its blank line: readHead() throws once _head is full
// without one.
HttpResponseReader::HttpResponseReader(QuorixProtoInBuf* inBuf, size_t headCapacity)
    : _inBuf(inBuf), _head(headCapacity) {}

void HttpResponseReader::checkResponseStatus(std::string_view head) { checkStatus(head); }

// Has to run before another response is decoded, since Done is otherwise never left. Unused bytes
// in _head and a half-filled line are dropped; _missing needs no reset because startChunkBody()
// replaces it.
void HttpResponseReader::startResponse() {
    _state = State::Head;
    _headPos = 0;
    _headLen = 0;
    _lineLen = 0;
}

void HttpResponseReader::clear() {
    startResponse();
    _inBuf->clear();
}

// *header is written as soon as a chunk's body is complete, but Message is returned only after the
// CRLF behind it, which may take a further call, so pass the same header until then. The payload
// must be used before calling again, because the next chunk's size line clears _inBuf.
HttpResponseReader::Step HttpResponseReader::next(ProtoHeader* header) {
    for (;;) {
        switch (_state) {
            case State::Head:
                return readHead() ? Step::HeadRead : Step::NeedBytes;
            case State::SizeLine:
                if (!readSizeLine()) {
                    return Step::NeedBytes;
                }
                break;
            case State::ChunkBody:
                if (!readChunkBody(header)) {
                    return Step::NeedBytes;
                }
                break;
            case State::ChunkCrlf:
                if (!fillLine(CRLF.size())) {
                    return Step::NeedBytes;
                }
                requireCrlf();
                _state = State::SizeLine;
                return Step::Message;
            case State::LastCrlf:
                if (!fillLine(CRLF.size())) {
                    return Step::NeedBytes;
                }
                requireCrlf();
                _state = State::Done;
                return Step::LastChunk;
            case State::Done:
                return Step::LastChunk;
        }
    }
}

bool HttpResponseReader::readHead() {
    if (_headLen < BLANK_LINE.size()) {
        return false;
    }
    // Searching from the start each time finds a blank line that was split between two reads. The
    // search comes before the check for a full buffer, so a head that fits exactly is accepted.
    const size_t blankLine = std::string_view(_head.data(), _headLen).find(BLANK_LINE);
    if (blankLine == std::string_view::npos) {
        if (_headLen == _head.size()) {
            throw QuorixException("HTTP response headers exceed scratch capacity");
        }
        return false;
    }
    if (blankLine == 0) {
        throwMalformedStatusLine();
    }
    checkStatus(std::string_view(_head.data(), blankLine));
    _headPos = blankLine + BLANK_LINE.size();
    _state = State::SizeLine;
    return true;
}

// Collects a line of known length in _line, from the bytes left over in _head and from those
// received() has counted. On false the partial line and _lineLen stay for the next call: with 4 of
// 10 bytes left over it stores 4, and wanted() then asks for the other 6.
bool HttpResponseReader::fillLine(size_t length) {
    const size_t taken = std::min(length - _lineLen, _headLen - _headPos);
    std::memcpy(_line.data() + _lineLen, _head.data() + _headPos, taken);
    _headPos += taken;
    _lineLen += taken;
    if (_lineLen < length) {
        return false;
    }
    _lineLen = 0;  // complete: the next line starts empty
    return true;
}

void HttpResponseReader::requireCrlf() const {
    if (_line[0] != '\r' || _line[1] != '\n') {
        throw QuorixException("Expected CRLF between chunks");
    }
}

// Accepts only eight hex digits and CRLF, so a shorter size or a chunk extension is rejected.
// "0000001f" gives 1 * 16 + 15 = 31. Size zero marks the last chunk, after which a bare CRLF must
// follow.
bool HttpResponseReader::readSizeLine() {
    if (!fillLine(SIZE_LINE_BYTES)) {
        return false;
    }
    if (_line[8] != '\r' || _line[9] != '\n') {
        throw QuorixException("Malformed chunk size line: expected CRLF after hex digits");
    }
    size_t size = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexDigitValue(_line[i]);
        if (digit < 0) {
            throw QuorixException("Invalid character in chunk size line");
        }
        size = size * 16 + static_cast<size_t>(digit);
    }
    if (size == 0) {
        _state = State::LastCrlf;
    } else {
        startChunkBody(size);
    }
    return true;
}

void HttpResponseReader::startChunkBody(size_t chunkSize) {
    constexpr CheckSite chunkHoldsHeader {"net/quorix_proto_client/QuorixClient", 376};
    // Has to precede the subtraction, which is unsigned and would wrap. A chunk of exactly the
    // header's size passes and has an empty payload.
    vexAssert(chunkSize >= ProtoHeader::wireSize(), chunkHoldsHeader,
              "Chunk smaller than ProtoHeader");
    _payloadLen = chunkSize - ProtoHeader::wireSize();
    _inBuf->clear();
    // Checked before any byte is stored, because the reads write straight into _inBuf, bounded
    // only by _payloadLen.
    if (_payloadLen > _inBuf->capacity()) {
        throw QuorixException("Server proto payload exceeds client inbuf capacity");
    }
    // Header bytes and payload are filled in one pass: first from what the head read left in
    // the read-ahead area, then by scatter reads straight into both places.
    _missing = IoVectorCursor<2>({iovec {_headerBytes.data(), _headerBytes.size()},
                                  iovec {_inBuf->data(), _payloadLen}});
    _state = State::ChunkBody;
}

bool HttpResponseReader::readChunkBody(ProtoHeader* header) {
    // Once the leftover is used up this adds nothing, and only received() moves _missing forward.
    _headPos += _missing.fillFrom(_head.data() + _headPos, _headLen - _headPos);
    if (!_missing.done()) {
        return false;
    }
    // The payload was written through raw pointers, so the buffer learns its size only here, when
    // all of it has arrived.
    _inBuf->setSize(_payloadLen);
    *header = ProtoHeader::decode(_headerBytes.data(), _headerBytes.size());
    _state = State::ChunkCrlf;
    return true;
}

// Groups the states by where incoming bytes go: _head, the two areas of _missing, or _line. A new
// state that reads elsewhere needs its own case, or the default treats it as a line.
HttpResponseReader::Phase HttpResponseReader::phase() const {
    switch (_state) {
        case State::Head:
            return Phase::Head;
        case State::ChunkBody:
            return Phase::Chunk;
        default:
            return Phase::Line;
    }
}

// Call this only after next() returned NeedBytes; with unused bytes still in _head, newer input
// would be stored ahead of older. The Head phase offers all the free space, so a read may run on
// into the body, while the other phases ask for exactly what is missing.
std::span<iovec> HttpResponseReader::wanted() {
    switch (phase()) {
        case Phase::Head:
            if (_headLen == _head.size()) {
                throw QuorixException("HTTP scratch buffer full");
            }
            _wanted = {_head.data() + _headLen, _head.size() - _headLen};
            return {&_wanted, 1};
        case Phase::Chunk:
            return {_missing.pending(), _missing.pendingCount()};
        case Phase::Line:
            break;
    }
    // Must equal the length that next() has fillLine() collect in the same state.
    const size_t length = _state == State::SizeLine ? SIZE_LINE_BYTES : CRLF.size();
    _wanted = {_line.data() + _lineLen, length - _lineLen};
    return {&_wanted, 1};
}

// Call it after a read and before next(), because the count is credited to the area of the current
// phase.
void HttpResponseReader::received(size_t bytes) {
    _bytesReceived += bytes;
    switch (phase()) {
        case Phase::Head:
            _headLen += bytes;
            return;
        case Phase::Chunk:
            _missing.advance(bytes);
            return;
        case Phase::Line:
            _lineLen += bytes;
            return;
    }
}

// A `result` of zero means the peer closed the connection; any other value is reported through
// `error`, an errno code. The phase decides how the message describes the point of failure.
QuorixException HttpResponseReader::readFailure(ssize_t result, int error, bool overTls,
                                                std::string_view host,
                                                std::string_view port) const {
    switch (phase()) {
        case Phase::Head:
            if (result != 0) {
                return connectionError(
                    fmt::format("Failed to read HTTP response: {}", std::strerror(error)));
            }
            // A TLS server meeting a plain request answers with a TLS alert record, then closes.
            if (!overTls && _headLen >= 2 && (_head[0] == 0x15 || _head[0] == 0x16) &&
                _head[1] == 0x03) {
                // Without a blank line readHead() only asks for more, so the start of the reply is
                // still in _head when the close is noticed.
                return QuorixException(
                    fmt::format("The server at {}:{} answered with TLS: turn TLS on "
                                "(set_tls(True), tls=True or an https URL)",
                                host, port),
                    ErrorKind::Tls);
            }
            if (!overTls && _headLen == 0) {
                // Closed without a byte: what a TLS server does with a request it takes for a
                // broken handshake.
                return connectionError(
                    "Connection closed during HTTP read (is the server expecting TLS? use "
                    "tls=True or an https URL)");
            }
            return connectionError("Connection closed during HTTP read");
        case Phase::Chunk:
            return result == 0 ? connectionError("Connection closed mid-chunk")
                               : connectionError(
                                     fmt::format("readv failed: {}", std::strerror(error)));
        case Phase::Line:
            break;
    }
    return result == 0 ? connectionError("Connection closed mid-response")
                       : connectionError(
                             fmt::format("Failed to read response body: {}", std::strerror(error)));
}

}  // namespace net::proto
