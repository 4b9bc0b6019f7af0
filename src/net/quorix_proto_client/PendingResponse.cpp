/*
 * Takes in a query's response without waiting and later replays it to the decoder. readAvailable()
 * asks the connection for no more bytes than certainlyAhead() vouches for, appends them to _bytes
 * and lets follow() move _frame, _at and _end over them, until the framing reaches Enough, reading
 * has ended, the limit is met or nothing more is there. receive() then serves the held bytes from
 * _served on, after them the recorded end or failure, and otherwise the live connection. Once
 * receive() has drained the buffer, readAvailable() only reports completion.
 */
#include "net/quorix_proto_client/PendingResponse.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "net/quorix_proto_client/QuorixConnection.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"

namespace net::proto {

namespace {

constexpr std::string_view BLANK_LINE = "\r\n\r\n";
constexpr size_t SIZE_LINE_BYTES = 10;  // 8 hex digits, CR LF
constexpr size_t CRLF_BYTES = 2;
// The most one read asks for: the bytes held grow by at most this much at a time.
constexpr size_t READ_PIECE = 65536;

// Accepts both letter cases; -1 marks a character that is no hex digit, which makes follow() stop
// at that size line.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The idle time counts from construction until the first bytes arrive, since _lastArrival starts
// at the current time.
PendingResponse::PendingResponse(QuorixConnection& connection, size_t headCapacity,
                                 size_t payloadCapacity)
    : _connection(connection),
      _headCapacity(headCapacity),
      _payloadCapacity(payloadCapacity),
      _lastArrival(std::chrono::steady_clock::now()) {}

// Advances over as many frame parts as the held bytes cover, so one read may pass several chunks.
// It returns when the current part is incomplete or the frame is Enough; _at and _end are offsets
// into _bytes.
void PendingResponse::follow() {
    for (;;) {
        switch (_frame) {
            case Frame::Head: {
                // The search stops at the head capacity, so a blank line that ends beyond it
                // counts as missing.
                const std::string_view held(_bytes.data(), std::min(_filled, _headCapacity));
                const size_t blankLine = held.find(BLANK_LINE);
                if (blankLine == std::string_view::npos) {
                    if (_filled >= _headCapacity) {
                        _frame = Frame::Enough;  // a head too long: the reader refuses it
                    }
                    return;
                }
                try {
                    if (blankLine == 0) {
                        _frame = Frame::Enough;
                        return;
                    }
                    HttpResponseReader::checkResponseStatus(held.substr(0, blankLine));
                } catch (const QuorixException&) {
                    _frame = Frame::Enough;  // refused at the head, by the reader too
                    return;
                }
                _at = blankLine + BLANK_LINE.size();
                _frame = Frame::SizeLine;
                break;
            }
            case Frame::SizeLine: {
                if (_filled < _at + SIZE_LINE_BYTES) {
                    return;
                }
                const char* line = _bytes.data() + _at;
                size_t size = 0;
                bool valid = line[8] == '\r' && line[9] == '\n';
                for (int i = 0; i < 8 && valid; ++i) {
                    const int digit = hexDigitValue(line[i]);
                    valid = digit >= 0;
                    // The clamp keeps a -1 from wrapping to a huge size_t before the loop ends.
                    // For "00000100" the size becomes 256.
                    size = size * 16 + static_cast<size_t>(std::max(digit, 0));
                }
                if (!valid) {
                    _frame = Frame::Enough;
                    return;
                }
                if (size == 0) {
                    _frame = Frame::LastCrlf;
                    _end = _at + SIZE_LINE_BYTES + CRLF_BYTES;
                    break;
                }
                // The lower bound is tested first because the subtraction would wrap for a size
                // below the header's.
                if (size < ProtoHeader::wireSize() ||
                    size - ProtoHeader::wireSize() > _payloadCapacity) {
                    _frame = Frame::Enough;  // a chunk the reader refuses once it sees its size
                    return;
                }
                _frame = Frame::Chunk;
                // The chunk spans its size line, its content and a CR LF: with _at 200 and size
                // 256, _end is 200 + 10 + 256 + 2 = 468.
                _end = _at + SIZE_LINE_BYTES + size + CRLF_BYTES;
                break;
            }
            case Frame::Chunk:
                if (_filled < _end) {
                    return;
                }
                _messageHeld = true;
                _at = _end;
                _frame = Frame::SizeLine;
                break;
            case Frame::LastCrlf:
                if (_filled >= _end) {
                    _frame = Frame::Enough;
                }
                return;
            case Frame::Enough:
                return;
        }
    }
}

// Relies on follow() having run after the last read: an unfinished part then ends beyond _filled,
// so the subtractions cannot wrap. A chunk lacking 100 bytes gives 110, which still stays inside
// the response.
size_t PendingResponse::certainlyAhead() const {
    switch (_frame) {
        case Frame::Head:
            return _headCapacity - std::min(_filled, _headCapacity);  // the reader's read-ahead
        case Frame::SizeLine:
            return _at + SIZE_LINE_BYTES - _filled;
        case Frame::Chunk:
            // A size line follows every chunk: another chunk's or the last one's.
            return _end - _filled + SIZE_LINE_BYTES;
        case Frame::LastCrlf:
            return _end - _filled;
        case Frame::Enough:
            break;
    }
    return 0;
}

PendingResponse::Progress PendingResponse::readAvailable(size_t limit) {
    for (;;) {
        // Tested before the limit, so a response that is whole when the limit is reached counts as
        // complete rather than handed on.
        if (_frame == Frame::Enough || _ended) {
            return {true, false, _filled, 0, std::nullopt};
        }
        if (_filled >= limit) {
            return {false, true, _filled, 0, std::nullopt};
        }
        const bool body = _frame != Frame::Head;
        _connection.checkResponseWait(body);
        const size_t wanted = std::min(certainlyAhead(), READ_PIECE);
        if (_bytes.size() < _filled + wanted) {
            // Doubling keeps many small reads from reallocating each time. The resize has to
            // precede the iovec below, as it may move the storage.
            _bytes.resize(std::max(_filled + wanted, _bytes.size() * 2));
        }
        iovec into {_bytes.data() + _filled, wanted};
        short waitFor = POLLIN;
        ssize_t got = 0;
        try {
            got = _connection.receiveNow({&into, 1}, &waitFor);
        } catch (const QuorixException&) {
            // A TLS failure: the decoder meets it after the bytes before it.
            _ended = true;
            _endFailure = std::current_exception();
            // The next pass sees _ended and reports completion, leaving the exception for
            // receive() to rethrow.
            continue;
        }
        if (got > 0) {
            _filled += static_cast<size_t>(got);
            _lastArrival = std::chrono::steady_clock::now();
            follow();
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (_messageHeld) {
                return {false, true, _filled, 0, std::nullopt};
            }
            // With no whole message held, the caller has to wait, so the idle check runs first and
            // its exception goes straight to the caller.
            _connection.checkResponseIdle(body, _lastArrival);
            return {false, false, _filled, waitFor, _connection.responseWaitEnd(_lastArrival)};
        }
        _ended = true;
        _endResult = got;
        _endError = errno;
    }
}

std::optional<std::chrono::steady_clock::time_point> PendingResponse::firstWaitEnd() const {
    return _connection.responseWaitEnd(_lastArrival);
}

// Copies at most what is held, even if the ranges have room for more; the decoder gets the rest
// through later calls.
ssize_t PendingResponse::receive(HttpResponseReader::Phase phase, std::span<iovec> into) {
    if (_served < _filled) {
        size_t copied = 0;
        for (const iovec& range : into) {
            const size_t taken = std::min(range.iov_len, _filled - _served);
            std::memcpy(range.iov_base, _bytes.data() + _served, taken);
            _served += taken;
            copied += taken;
            if (_served == _filled) {
                break;
            }
        }
        if (_served == _filled) {
            // Everything held has been handed over: its memory goes before any wait.
            std::vector<char>().swap(_bytes);
            _served = _filled = 0;
            _frame = Frame::Enough;  // no longer followed: the decoder reads on by itself
        }
        return static_cast<ssize_t>(copied);
    }
    if (_ended) {
        if (_endFailure) {
            std::rethrow_exception(_endFailure);
        }
        // Restores errno beside the result, so the caller sees the failure as if the read had just
        // happened.
        errno = _endError;
        return _endResult;
    }
    return _connection.receive(phase, into);
}

QuorixException PendingResponse::receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                                int error) const {
    return _connection.receiveFailure(reader, result, error);
}

bool PendingResponse::holdsReceivedBytes() const {
    return _served < _filled || _connection.holdsReceivedBytes();
}

}  // namespace net::proto
