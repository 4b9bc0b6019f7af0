// Fuzz target: the whole response path of one query.
//
// An input is the byte stream a server sends back: the HTTP response head, then the chunks. A
// client sends its request over one end of a socket pair; the other end plays the server, writing
// the input and then ending its side. What fits into the socket's buffer is written before the
// query starts; only the rest of a larger input needs a writer thread (a thread per input would
// cost time and, under AddressSanitizer, memory that grows with every thread). Every dataframe
// the query driver delivers is dumped and accumulated as the Python query call does; afterwards
// the columns go back to the pools. The client, its memory and its buffers live as long as the
// target, so state left behind by one query meets the next one, as it would in a long-lived client.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "FuzzHarness.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "storage/dataframe/Dataframe.h"

namespace net::proto {

// The one way in to a client's socket: the target hands it one end of a socket pair instead of
// a connection made by connect().
struct QuorixClientTestAccess {
    static void adoptSocket(QuorixClient& client, int fd) {
        client.disconnect();
        client._socket = fd;
    }
};

}  // namespace net::proto

namespace {

using net::proto::QuorixClient;
using net::proto::QuorixClientTestAccess;

// As large as the Python client's: one message payload at most this size.
constexpr size_t IN_BUF_CAPACITY = 1048576;

struct ClientUnderTest {
    db::LocalMemory memory;
    QuorixClient client {"fuzz.invalid", "1", &memory, IN_BUF_CAPACITY};
};

ClientUnderTest& clientUnderTest() {
    static ClientUnderTest instance;
    return instance;
}

// Writes `bytes` to `fd` (blocking, or only what fits without blocking when `flags` holds
// MSG_DONTWAIT) and returns how many were written. Stops early when the client has closed its
// end (it refused the response part-way).
size_t sendBytes(int fd, const uint8_t* bytes, size_t size, int flags) {
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            break;
        }
        done += static_cast<size_t>(sent);
    }
    return done;
}

// Writes all of `bytes` to `fd`, then ends the sending side.
void serveBytes(int fd, const uint8_t* bytes, size_t size) {
    if (sendBytes(fd, bytes, size, 0) == size) {
        ::shutdown(fd, SHUT_WR);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClientUnderTest& target = clientUnderTest();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    QuorixClientTestAccess::adoptSocket(target.client, ends[0]);
    const size_t written = sendBytes(ends[1], data, size, MSG_DONTWAIT);
    std::thread server;
    if (written == size) {
        ::shutdown(ends[1], SHUT_WR);
    } else {
        server = std::thread(serveBytes, ends[1], data + written, size - written);
    }

    {
        fuzzing::ResultAccumulation result(&target.memory);
        try {
            target.client.sendQuery("MATCH (n) RETURN n", [&](const db::Dataframe* dataframe) {
                result.deliver(dataframe);
            });
            result.inspect();
        } catch (const FatalException& error) {
            fuzzing::requireDocumentedFatal(error);
        } catch (const QuorixException&) {
            // A refused response: the query fails with a message and the client disconnects.
        }
    }
    // Closing the client's end also releases a server thread blocked on a full socket.
    target.client.disconnect();
    if (server.joinable()) {
        server.join();
    }
    ::close(ends[1]);
    target.memory.releaseAllColumns();
    return 0;
}
