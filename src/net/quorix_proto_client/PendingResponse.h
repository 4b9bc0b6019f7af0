#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/ResponseBytes.h"

namespace net::proto {

class QuorixConnection;

// The response of a query whose waits the caller's event loop makes: readAvailable() takes in,
// without ever waiting, what the connection has, and follows the response's framing (the head,
// each chunk's fixed-width size line, the last chunk) far enough to tell when the bytes taken
// in are all the decoder needs. The decoding then reads them from here as from any source of
// response bytes (ResponseBytes): first the bytes held, then, when it wants more (a response
// handed on before it was whole), the connection itself, which waits as a blocking query does.
//
// The framing is only followed, never judged: wherever it stops making sense (a head without
// its blank line, a status other than 200, a size line that is not one, a chunk the in-buffer
// cannot hold) the bytes so far count as enough, and the decoder refuses them with the error
// the blocking read gives. Reads never go past the end of the response, except within the
// head's read-ahead, exactly as the HTTP reader's own reads; so the bytes a server sends behind
// a response are refused as they would be. How a read ended (the end of the stream, a socket or
// TLS failure) is kept, and reported when the decoder reaches that point.
class PendingResponse : public ResponseBytes {
public:
    // `headCapacity` and `payloadCapacity` are those of the HTTP reader and its in-buffer.
    PendingResponse(QuorixConnection& connection, size_t headCapacity, size_t payloadCapacity);

    struct Progress {
        bool complete {false};  // the decoder can finish (or fail) with the bytes held
        // Not complete, but the decoder should go on now, reading the rest as it comes: `limit`
        // bytes are held, or a whole message is and the rest has to be waited for (the decoder
        // judges a message as soon as it has it, as a blocking query does).
        bool handOn {false};
        size_t bytes {0};       // bytes taken in so far
        short waitFor {0};      // when not complete: POLLIN or POLLOUT on the socket
        // When not complete: when the wait has to end (the timeout or the deadline), if ever.
        std::optional<std::chrono::steady_clock::time_point> waitEnd;
    };
    // Reads until the response is complete, `limit` bytes are held, or nothing more is there
    // (see Progress). Throws the cancellation, the deadline's or the timeout's error.
    Progress readAvailable(size_t limit);
    // When a wait for the first bytes has to end (the timeout or the deadline), if ever.
    std::optional<std::chrono::steady_clock::time_point> firstWaitEnd() const;

    ssize_t receive(HttpResponseReader::Phase phase, std::span<iovec> into) override;
    QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                   int error) const override;
    bool holdsReceivedBytes() const override;

private:
    enum class Frame : unsigned char { Head, SizeLine, Chunk, LastCrlf, Enough };

    // Follows the framing over the bytes taken in.
    void follow();
    // The most bytes that are certainly part of the response from where the bytes end.
    size_t certainlyAhead() const;

    QuorixConnection& _connection;
    size_t _headCapacity;
    size_t _payloadCapacity;

    std::vector<char> _bytes;  // taken in
    size_t _filled {0};        // of _bytes
    size_t _served {0};        // handed to the decoder

    Frame _frame {Frame::Head};
    size_t _at {0};  // where the current frame part starts (Head: 0)
    size_t _end {0};  // Chunk, LastCrlf: where it ends
    bool _messageHeld {false};  // a whole chunk (a message) has been taken in

    // How reading ended, kept for the decoder once it has the bytes before it.
    bool _ended {false};
    ssize_t _endResult {0};
    int _endError {0};
    std::exception_ptr _endFailure;

    std::chrono::steady_clock::time_point _lastArrival;
};

}  // namespace net::proto
