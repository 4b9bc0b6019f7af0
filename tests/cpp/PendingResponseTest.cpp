// A query whose waits the caller makes (QuorixClient::startQuery, readAvailable,
// finishColumnarQuery): the response taken in without waiting, never past its end, up to a
// limit; framing that makes no sense counts as enough for the decoder, which refuses it; the
// end of the stream, and cancel(), reach the pending query. The peer's end of a loopback
// connection plays the server; the test waits for the socket with poll() as an event loop does.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "LoopbackConnection.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"

namespace {

using net::proto::PendingResponse;
using net::proto::QuorixClient;
using net::proto::QuorixClientTestAccess;

const std::string END_CHUNK =
    "00000009\r\n" + std::string("\x03\x04\x00\x00\x00", 5) + std::string(4, '\0') + "\r\n";
const std::string LAST_CHUNK = "00000000\r\n\r\n";

// A response whose head is `headBytes` long (a padding header makes up the length).
std::string responseWithHead(size_t headBytes) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(headBytes - start.size() - end.size(), 'p') + end + END_CHUNK +
           LAST_CHUNK;
}

void awaitRequest(const LoopbackConnection& connection) {
    std::string received;
    char piece[512];
    while (received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection.peer, piece, sizeof(piece), 0);
        if (got <= 0) {
            throw std::runtime_error("no request arrived");
        }
        received.append(piece, static_cast<size_t>(got));
    }
}

// Waits (at most 10 s: a safety net) until `fd` is readable.
void awaitReadable(int fd) {
    pollfd readable {fd, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) {
        throw std::runtime_error("never readable");
    }
}

// Takes in what arrives until readAvailable() says the response is complete.
PendingResponse::Progress takeInAll(QuorixClient& client) {
    for (;;) {
        const PendingResponse::Progress progress = client.readAvailable(1 << 20);
        if (progress.complete) {
            return progress;
        }
        EXPECT_EQ(progress.waitFor, POLLIN);
        awaitReadable(QuorixClientTestAccess::socket(client));
    }
}

// Takes in what arrives until `bytes` are held; the last readAvailable()'s progress.
PendingResponse::Progress takeInUntil(QuorixClient& client, size_t bytes) {
    for (;;) {
        const PendingResponse::Progress progress = client.readAvailable(1 << 20);
        if (progress.bytes >= bytes || progress.complete) {
            return progress;
        }
        awaitReadable(QuorixClientTestAccess::socket(client));
    }
}

net::proto::QueryResult finish(QuorixClient& client) {
    net::proto::ResultBudget budget;
    return client.finishColumnarQuery(
        budget, [](const db::Dataframe*, net::proto::ColumnarColumns&) {}, {},
        net::proto::ColumnarOutput::All);
}

std::optional<QuorixException> finishFailure(QuorixClient& client) {
    try {
        finish(client);
    } catch (const QuorixException& error) {
        return error;
    }
    return std::nullopt;
}

TEST(PendingResponse, TakesInWithoutWaitingAndNeverPastTheEndOfTheResponse) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    const PendingResponse::Progress nothing = client.readAvailable(1 << 20);
    EXPECT_FALSE(nothing.complete);
    EXPECT_EQ(nothing.bytes, 0U);

    // The head's read-ahead ends inside the last chunk, so the reads after it ask for exactly
    // what the response still lacks: the bytes behind it stay on the socket.
    const std::string response = responseWithHead(1000);
    ASSERT_GT(response.size(), net::proto::HttpResponseReader::HEAD_CAPACITY);
    connection.peerWrite(response + "behind");
    EXPECT_EQ(takeInAll(client).bytes, response.size());
    EXPECT_TRUE(finish(client).succeeded());

    // ... where the next query finds them, as after a blocking query.
    try {
        client.startQuery("");
        FAIL() << "the bytes behind the response went unnoticed";
    } catch (const QuorixException& error) {
        EXPECT_STREQ(error.what(), "Unexpected data from the server before the request was sent");
        EXPECT_EQ(error.kind(), ErrorKind::Protocol);
    }
    EXPECT_FALSE(client.isConnected());
}

TEST(PendingResponse, StopsAtTheLimitAndTheDecodingReadsOnFromTheConnection) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    const std::string response = responseWithHead(900);  // 700 bytes end inside the head
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    connection.peerWrite(response.substr(0, 700));
    awaitReadable(QuorixClientTestAccess::socket(client));
    const PendingResponse::Progress progress = client.readAvailable(100);
    EXPECT_FALSE(progress.complete);
    EXPECT_TRUE(progress.handOn);
    EXPECT_GE(progress.bytes, 100U);
    EXPECT_LE(progress.bytes, 700U);
    // The decoding has the bytes taken in, then waits on the connection for the rest.
    connection.peerWrite(response.substr(700));
    EXPECT_TRUE(finish(client).succeeded());
    EXPECT_TRUE(client.isConnected());
}

TEST(PendingResponse, AWholeMessageWithTheRestToComeIsHandedOnAtOnce) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    connection.peerWrite(head + END_CHUNK.substr(0, 12));  // the head, part of a message
    PendingResponse::Progress progress = takeInUntil(client, head.size() + 12);
    EXPECT_FALSE(progress.complete);
    EXPECT_FALSE(progress.handOn);  // nothing the decoder could judge yet: the loop waits
    connection.peerWrite(END_CHUNK.substr(12));  // the message whole, the last chunk to come
    progress = takeInUntil(client, head.size() + END_CHUNK.size());
    EXPECT_FALSE(progress.complete);
    EXPECT_TRUE(progress.handOn);
    connection.peerWrite(LAST_CHUNK);
    EXPECT_TRUE(finish(client).succeeded());
}

struct Refused {
    std::string bytes;
    const char* text;
};

class PendingResponseRefusal : public testing::TestWithParam<Refused> {};

TEST_P(PendingResponseRefusal, IsCompleteAtOnceAndTheDecodingRefusesItWithItsText) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    connection.peerWrite(GetParam().bytes);  // and nothing more: no end of the stream either
    takeInAll(client);
    const std::optional<QuorixException> error = finishFailure(client);
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), GetParam().text);
    EXPECT_FALSE(client.isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Framing, PendingResponseRefusal,
    testing::Values(
        Refused {"HTTP/1.1 500 Oops\r\n\r\n", "Server returned HTTP 500"},
        Refused {"\r\n\r\n", "Malformed HTTP response status line"},
        Refused {"HTTP/1.1 200 OK\r\n\r\n0000000G\r\n", "Invalid character in chunk size line"},
        Refused {"HTTP/1.1 200 OK\r\n\r\n00000009  ",
                 "Malformed chunk size line: expected CRLF after hex digits"},
        Refused {"HTTP/1.1 200 OK\r\n\r\nFFFFFFFF\r\n",
                 "Server proto payload exceeds client inbuf capacity"},
        Refused {std::string(2000, 'x'), "HTTP response headers exceed scratch capacity"}));

TEST(PendingResponse, TheEndOfTheStreamIsReportedWhereTheDecodingMeetsIt) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    connection.peerWrite("HTTP/1.1 200 OK\r\n\r\n0000");
    connection.peerEndOfStream();
    EXPECT_TRUE(takeInAll(client).complete);
    const std::optional<QuorixException> error = finishFailure(client);
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Connection closed mid-response");
    EXPECT_EQ(error->kind(), ErrorKind::Connection);
    EXPECT_FALSE(client.isConnected());
}

TEST(PendingResponse, CancelSignalsItsEventAndEndsThePendingQuery) {
    LoopbackConnection connection;
    QuorixClient& client = *connection.client;
    client.cancel();  // before the query: dropped
    ASSERT_TRUE(client.startQuery(""));
    awaitRequest(connection);
    EXPECT_FALSE(client.readAvailable(1 << 20).complete);
    client.cancel();
    awaitReadable(client.cancelDescriptor());
    try {
        client.readAvailable(1 << 20);
        FAIL() << "the cancellation was lost";
    } catch (const QuorixException& error) {
        EXPECT_STREQ(error.what(), "Query cancelled");
        EXPECT_EQ(error.kind(), ErrorKind::Cancelled);
    }
    EXPECT_FALSE(client.isConnected());
    pollfd quiet {client.cancelDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 0), 0);  // the event is spent with the query
}

}  // namespace
