#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/IoVectorCursor.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"

namespace net::proto {

// The HTTP response of a query, read from bytes it is fed: the head with its status line, then
// the chunked body in which every chunk is one protocol message behind a fixed-width (8 hex
// digit) size line. It knows no socket. next() tells what it needs (bytes, which the caller reads
// into wanted() and reports with received()), or that the head was accepted, or hands out a
// message (its header; its payload in the in-buffer, where the read put it, never copied), or
// reports the last chunk; a malformed response throws (QuorixException). Only the head is read
// ahead, into a small area of its own; after it, every read asks for exactly the bytes the
// current step lacks, so that the bytes of a next response are never taken in with this one.
class HttpResponseReader {
public:
    // Size of the read-ahead area that holds the response head (and the body bytes that arrive
    // with it); a longer head is refused.
    static constexpr size_t HEAD_CAPACITY = 1024;

    // What next() found.
    enum class Step : uint8_t {
        NeedBytes,  // read into wanted(), then received(); or the stream ended (readFailure)
        HeadRead,   // the head was read and its status is 200
        Message,    // a message: its header given, its payload in the in-buffer
        LastChunk,  // the response's last chunk: the response is complete
    };
    // What the bytes asked for belong to; names the failure of a read that brought none.
    enum class Phase : uint8_t {
        Head,   // the response head, read ahead
        Line,   // a chunk size line, or the CR LF after a chunk
        Chunk,  // a chunk's message header and payload
    };

    // `inBuf` receives each message's payload; `headCapacity` bounds the head.
    explicit HttpResponseReader(QuorixProtoInBuf* inBuf, size_t headCapacity = HEAD_CAPACITY);

    // Expects a new response head; what was read ahead is forgotten.
    void startResponse();
    // Forgets everything read (the connection is gone), the in-buffer's payload included.
    void clear();

    // Goes as far as the bytes received allow; see Step. Once the last chunk was read, it
    // reports LastChunk until startResponse().
    Step next(ProtoHeader* header);
    // After NeedBytes: where the next read goes (one or two ranges, never empty) ...
    std::span<iovec> wanted();
    Phase phase() const;
    // ... and how many bytes that read put there (at least one, at most what wanted() offered).
    void received(size_t bytes);

    // The error of a read that brought nothing in the current phase: `result` 0 is the end of
    // the stream (a plain connection whose server answered with a TLS alert is told so, naming
    // `host` and `port`), -1 a failure with `error` (errno).
    QuorixException readFailure(ssize_t result, int error, bool overTls, std::string_view host,
                                std::string_view port) const;

    // Throws what next() throws for a response head (up to, not including, its blank line)
    // whose status is not 200 or cannot be read.
    static void checkResponseStatus(std::string_view head);

    // Bytes read ahead and not consumed: after the last chunk, bytes the server sent behind
    // the response.
    bool holdsUnreadBytes() const { return _headPos < _headLen; }

    // Every byte received() was told of since the reader was made, over all its responses: a
    // query's share is the difference between two readings.
    uint64_t bytesReceived() const { return _bytesReceived; }

private:
    enum class State : uint8_t { Head, SizeLine, ChunkBody, ChunkCrlf, LastCrlf, Done };

    // Each returns true when its part is complete (and moves on), false when bytes are needed.
    bool readHead();
    bool readSizeLine();
    bool readChunkBody(ProtoHeader* header);
    // `_line` holds `length` bytes, taking them from the read-ahead first.
    bool fillLine(size_t length);
    void requireCrlf() const;
    void startChunkBody(size_t chunkSize);

    QuorixProtoInBuf* _inBuf;
    State _state {State::Head};

    std::vector<char> _head;  // the read-ahead area
    size_t _headPos {0};      // bytes of _head already consumed
    size_t _headLen {0};      // bytes of _head filled

    // A size line or a CR LF, as far as it arrived.
    std::array<char, 10> _line {};
    size_t _lineLen {0};
    std::array<char, ProtoHeader::wireSize()> _headerBytes {};  // the current message's header
    size_t _payloadLen {0};
    IoVectorCursor<2> _missing {{}};  // the current chunk's header and payload still to come
    iovec _wanted {};                 // a single range asked for (head, line)
    uint64_t _bytesReceived {0};
};

}  // namespace net::proto
