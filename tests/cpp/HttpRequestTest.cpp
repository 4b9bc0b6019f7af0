// The HTTP request of a query, checked byte for byte on the server's end of a real loopback
// connection. A stand-in for sendmsg (below) lets a test cap how many bytes each call accepts
// and inject EINTR, EAGAIN or a 0 result before the real call, to drive the resumption logic
// deterministically.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackConnection.h"
#include "QuorixClientTestAccess.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"

namespace send_shim {

struct RealCall {
    size_t vectorCount;
    int flags;
    ssize_t result;
};

int targetFd = -1;               // only calls on this descriptor are shaped and recorded
size_t maxBytesPerCall = 0;      // 0: no cap
std::vector<int> errorsBefore;   // errno values returned, in order, before every real call
size_t nextError = 0;
bool returnZero = false;
std::vector<RealCall> calls;     // calls that reached the kernel

void reset(int fd) {
    targetFd = fd;
    maxBytesPerCall = 0;
    errorsBefore.clear();
    nextError = 0;
    returnZero = false;
    calls.clear();
}

std::vector<iovec> capped(const msghdr* message, size_t cap) {
    std::vector<iovec> vectors(message->msg_iov, message->msg_iov + message->msg_iovlen);
    if (cap == 0) {
        return vectors;
    }
    size_t left = cap;
    for (iovec& vector : vectors) {
        vector.iov_len = std::min(vector.iov_len, left);
        left -= vector.iov_len;
    }
    return vectors;
}

}  // namespace send_shim

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    using Fn = ssize_t (*)(int, const msghdr*, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (fd != send_shim::targetFd) {
        return real(fd, message, flags);
    }
    if (send_shim::nextError < send_shim::errorsBefore.size()) {
        errno = send_shim::errorsBefore[send_shim::nextError++];
        return -1;
    }
    send_shim::nextError = 0;
    if (send_shim::returnZero) {
        return 0;
    }
    std::vector<iovec> vectors = send_shim::capped(message, send_shim::maxBytesPerCall);
    msghdr shaped = *message;
    shaped.msg_iov = vectors.data();
    shaped.msg_iovlen = vectors.size();
    const ssize_t result = real(fd, &shaped, flags);
    send_shim::calls.push_back({message->msg_iovlen, flags, result});
    return result;
}

namespace {

using net::proto::QuorixClient;
using Access = net::proto::QuorixClientTestAccess;

std::string sendError(QuorixClient& client, const std::string& body) {
    try {
        Access::sendRequest(client, body);
    } catch (const QuorixException& e) {
        return e.what();
    }
    return "<sent>";
}

struct RequestCase {
    const char* name;
    std::function<void(QuorixClient&)> configure;
    std::string body;
    std::string expected;  // head and body, exactly as they must arrive
};

const std::string kQuery = "MATCH (n) RETURN n.x";  // 20 bytes

const std::vector<RequestCase>& requestCases() {
    static const std::vector<RequestCase> cases = {
        {"defaults", [](QuorixClient&) {}, kQuery,
         "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 20\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "MATCH (n) RETURN n.x"},
        {"commit 0, change 255",
         [](QuorixClient& c) {
             c.setCommitHash(0);
             c.setChangeID(255);
         },
         kQuery,
         "POST /query?graph=default&commit=0&change=ff HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 20\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "MATCH (n) RETURN n.x"},
        {"commit 4096, largest change below head",
         [](QuorixClient& c) {
             c.setCommitHash(4096);
             c.setChangeID(0xFFFFFFFFFFFFFFFEull);
         },
         "x",
         "POST /query?graph=default&commit=1000&change=fffffffffffffffe HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 1\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "x"},
        {"token", [](QuorixClient& c) { c.setAuthToken("s3cr3t.T0k-en"); }, kQuery,
         "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 20\r\n"
         "Authorization: Bearer s3cr3t.T0k-en\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "MATCH (n) RETURN n.x"},
        {"token cleared by an empty one",
         [](QuorixClient& c) {
             c.setAuthToken("abc");
             c.setAuthToken("");
         },
         kQuery,
         "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 20\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "MATCH (n) RETURN n.x"},
        {"graph name with reserved and non-ASCII bytes",
         [](QuorixClient& c) { c.setGraphName("my graph&\xC3\xA9-._~/Z9?="); }, kQuery,
         "POST /query?graph=my%20graph%26%C3%A9-._~%2FZ9%3F%3D&commit=head&change=head "
         "HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 20\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"
         "MATCH (n) RETURN n.x"},
        {"empty graph name and empty body", [](QuorixClient& c) { c.setGraphName(""); }, "",
         "POST /query?graph=&commit=head&change=head HTTP/1.1\r\n"
         "Host: srv:80\r\n"
         "Content-type: application/quorix-proto\r\n"
         "Content-Length: 0\r\n"
         "Connection: Keep-Alive\r\n"
         "\r\n"},
    };
    return cases;
}

// How the stand-in sendmsg shapes the calls on the client's socket.
struct Delivery {
    const char* name;
    size_t maxBytesPerCall;   // 0: no cap; SIZE_MAX: cap at the head's length
    std::vector<int> errorsBefore;
};

const std::vector<Delivery> deliveries = {
    {"whole", 0, {}},
    {"one byte per call after EINTR and EAGAIN", 1, {EINTR, EAGAIN}},
    {"first call ends exactly at the end of the head", SIZE_MAX, {}},
    {"seven bytes per call", 7, {}},
};

TEST(HttpRequest, ExactBytesUnderEveryDelivery) {
    ::unsetenv("QUORIXDB_AUTH_TOKEN");
    for (const Delivery& delivery : deliveries) {
        for (const RequestCase& request : requestCases()) {
            SCOPED_TRACE(std::string(delivery.name) + " / " + request.name);
            LoopbackConnection connection;
            QuorixClient& client = *connection.client;
            client.setHost("srv");  // takes effect in the request without reconnecting
            client.setPort("80");
            request.configure(client);

            const size_t headLength = request.expected.size() - request.body.size();
            send_shim::reset(Access::socket(client));
            send_shim::maxBytesPerCall =
                delivery.maxBytesPerCall == SIZE_MAX ? headLength : delivery.maxBytesPerCall;
            send_shim::errorsBefore = delivery.errorsBefore;

            Access::sendRequest(client, request.body);
            client.disconnect();
            EXPECT_EQ(connection.peerReadToEnd(), request.expected);

            // Each call carries exactly the vectors that still hold bytes: the head's while it
            // is unfinished, the body's while the body is (an empty body is never offered).
            size_t sentBefore = 0;
            for (const send_shim::RealCall& call : send_shim::calls) {
                const size_t expectedVectors =
                    (sentBefore < headLength ? 1 : 0) + (request.body.empty() ? 0 : 1);
                EXPECT_EQ(call.vectorCount, expectedVectors) << "after " << sentBefore << " bytes";
                EXPECT_EQ(call.flags, MSG_NOSIGNAL | MSG_DONTWAIT);
                ASSERT_GT(call.result, 0);
                sentBefore += static_cast<size_t>(call.result);
            }
            EXPECT_EQ(sentBefore, request.expected.size());
        }
    }
    send_shim::reset(-1);
}

// A body far larger than both socket buffers, sent to a peer that reads in small pieces on its
// own thread. The client's socket is made non-blocking from the test side, so the kernel takes
// only what fits each time: sendmsg returns partial counts and EAGAIN for real, and the
// request must still arrive intact. (A blocking socket would take the whole body in one call.)
TEST(HttpRequest, LargeBodyToASlowReaderNeedsSeveralCalls) {
    ::unsetenv("QUORIXDB_AUTH_TOKEN");
    const int smallBuffer = 4096;
    LoopbackConnection connection(1024, smallBuffer);
    QuorixClient& client = *connection.client;
    client.setHost("srv");
    client.setPort("80");
    const int fd = Access::socket(client);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof(smallBuffer)), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);

    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    const std::string expected =
        "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\n"
        "Host: srv:80\r\n"
        "Content-type: application/quorix-proto\r\n"
        "Content-Length: 4194304\r\n"
        "Connection: Keep-Alive\r\n"
        "\r\n" +
        body;

    std::string received;
    std::thread slowReader([&] { received = connection.peerReadToEnd(997); });
    send_shim::reset(fd);
    Access::sendRequest(client, body);
    const size_t acceptingCalls = static_cast<size_t>(std::count_if(
        send_shim::calls.begin(), send_shim::calls.end(),
        [](const send_shim::RealCall& call) { return call.result > 0; }));
    send_shim::reset(-1);
    client.disconnect();
    slowReader.join();

    EXPECT_GT(acceptingCalls, 1u);
    EXPECT_TRUE(received == expected) << "received " << received.size() << " of "
                                      << expected.size() << " bytes, or different ones";
}

TEST(HttpRequestFailure, NeverConnectedClientReportsBadDescriptor) {
    QuorixClient client("srv", "80", nullptr, 1024);
    EXPECT_EQ(sendError(client, kQuery),
              std::string("Failed to send HTTP request: ") + std::strerror(EBADF));
}

TEST(HttpRequestFailure, ZeroBytesSentIsAnError) {
    LoopbackConnection connection;
    send_shim::reset(Access::socket(*connection.client));
    send_shim::returnZero = true;
    EXPECT_EQ(sendError(*connection.client, kQuery), "sendmsg returned 0");
    send_shim::reset(-1);
}

// A server that hung up makes the write fail with an error (no SIGPIPE ends the process), and
// the error never shows the bearer token.
TEST(HttpRequestFailure, PeerGoneFailsWithoutSignalOrToken) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    client.setAuthToken("topsecret");
    ::close(connection.peer);
    connection.peer = -1;

    std::string error = "<sent>";
    const std::string body(64 * 1024, 'q');
    for (int attempt = 0; attempt < 100 && error == "<sent>"; ++attempt) {
        error = sendError(client, body);  // the first writes may still be accepted
    }
    EXPECT_TRUE(error == std::string("Failed to send HTTP request: ") + std::strerror(EPIPE) ||
                error == std::string("Failed to send HTTP request: ") + std::strerror(ECONNRESET))
        << error;
    EXPECT_EQ(error.find("topsecret"), std::string::npos);
    EXPECT_TRUE(client.isConnected()) << "a failed request must not disconnect";
}

// Each request byte written counts, so that a failed query tells whether the server can have
// seen any of it.
TEST(HttpRequest, WrittenBytesAreCounted) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    EXPECT_EQ(client.requestBytesSent(), 0u);
    Access::sendRequest(client, kQuery);
    client.disconnect();
    const std::string received = connection.peerReadToEnd();
    EXPECT_EQ(client.requestBytesSent(), received.size());
    EXPECT_EQ(client.responseBytesReceived(), 0u);
}

// The look at an idle connection, as before a request, that a pool takes before it lends a
// client: usable while the server is silent; dead, and then closed, once it has ended its
// sending side or closed; refused when it sent bytes that no request asked for.
TEST(IdleConnectionCheck, TellsAQuietConnectionFromADeadOne) {
    struct IdleCase {
        const char* name;
        std::function<void(LoopbackConnection&)> server;
        bool usable;
        std::string error;
    };
    const std::vector<IdleCase> cases = {
        {"quiet", [](LoopbackConnection&) {}, true, ""},
        {"half-closed", [](LoopbackConnection& c) { c.peerEndOfStream(); }, false, ""},
        {"closed",
         [](LoopbackConnection& c) {
             ::close(c.peer);
             c.peer = -1;
         },
         false, ""},
        {"unasked bytes", [](LoopbackConnection& c) { c.peerWrite("HTTP/1.1 200 OK\r\n"); },
         false, "Unexpected data from the server before the request was sent"},
    };
    for (const IdleCase& idleCase : cases) {
        SCOPED_TRACE(idleCase.name);
        LoopbackConnection connection;
        QuorixClient& client = *connection.client;
        idleCase.server(connection);
        std::string error;
        bool usable = false;
        try {
            usable = client.idleConnectionUsable();
        } catch (const QuorixException& e) {
            error = e.what();
            EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        }
        EXPECT_EQ(usable, idleCase.usable);
        EXPECT_EQ(error, idleCase.error);
        EXPECT_EQ(client.isConnected(), idleCase.usable);
    }
    QuorixClient never("srv", "80", nullptr, 1024);
    EXPECT_FALSE(never.idleConnectionUsable());
}

}  // namespace
