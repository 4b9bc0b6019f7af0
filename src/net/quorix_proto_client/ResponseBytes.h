#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <span>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"

namespace net::proto {

// Where the bytes of a response come from: the connection (socket, TLS, its waits, timeouts and
// cancellation), or a test or fuzz target that hands out bytes it holds.
class ResponseBytes {
public:
    virtual ~ResponseBytes() = default;
    // One read into `into` (the ranges the reader asked for, in `phase`), waiting until
    // something arrives: the bytes read, 0 at the end of the stream, or -1 with errno set.
    virtual ssize_t receive(HttpResponseReader::Phase phase, std::span<iovec> into) = 0;
    // The error of a receive() that brought nothing: `result` 0 or -1, `error` its errno.
    virtual QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                           int error) const = 0;
    // Bytes taken in from the peer that receive() has not handed out yet (TLS records
    // decrypted ahead).
    virtual bool holdsReceivedBytes() const = 0;
};

}  // namespace net::proto
