// Waiting for the server: cancel() from another thread, timeouts, and the error kinds they carry.
// The peer's end of a loopback connection plays the server; the test reads the client's request
// from it, so it knows the query is under way before it acts.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "LoopbackConnection.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "storage/dataframe/Dataframe.h"

namespace {

using net::proto::QuorixClient;

// A complete response: the head, one END message with a query time of 0, the last chunk.
const std::string END_ONLY_RESPONSE = std::string("HTTP/1.1 200 OK\r\n\r\n") +
                                      "00000009\r\n" + std::string("\x03\x04\x00\x00\x00", 5) +
                                      std::string(4, '\0') + "\r\n" + "00000000\r\n\r\n";

// Reads from the peer's end until the request head has arrived (the queries here have no body).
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

// Runs one query with no body; returns the error it ended with, if any.
std::optional<QuorixException> runQuery(QuorixClient& client) {
    try {
        net::proto::ResultBudget budget;
        client.sendQuery("", budget, [](const db::Dataframe*) {});
    } catch (const QuorixException& error) {
        return error;
    }
    return std::nullopt;
}

// Runs one query that the peer answers with `response` once the request has arrived (a server
// only speaks when asked: bytes already waiting would fail the query before it is sent), then
// ends its sending side when `endOfStream` is set.
std::optional<QuorixException> runAnsweredQuery(const LoopbackConnection& connection,
                                                const std::string& response,
                                                bool endOfStream = false) {
    std::thread server([&] {
        awaitRequest(connection);
        connection.peerWrite(response);
        if (endOfStream) {
            connection.peerEndOfStream();
        }
    });
    std::optional<QuorixException> error = runQuery(*connection.client);
    server.join();
    return error;
}

TEST(QuorixClientCancel, EndsAQueryWaitingOnAnotherThread) {
    LoopbackConnection connection;
    std::optional<QuorixException> error;
    std::thread query([&] { error = runQuery(*connection.client); });
    awaitRequest(connection);
    connection.client->cancel();
    query.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Query cancelled");
    EXPECT_EQ(error->kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(connection.client->isConnected());
}

TEST(QuorixClientCancel, WithoutACallInProgressIsDropped) {
    LoopbackConnection connection;
    connection.client->cancel();
    EXPECT_FALSE(runAnsweredQuery(connection, END_ONLY_RESPONSE).has_value());
    EXPECT_TRUE(connection.client->isConnected());
}

TEST(QuorixClientTimeout, SilentServerEndsTheWaitWithATimeoutError) {
    LoopbackConnection connection;
    connection.client->setTimeout(0.05);
    const std::optional<QuorixException> error = runQuery(*connection.client);
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Timed out after 0.05 s waiting for the server's response");
    EXPECT_EQ(error->kind(), ErrorKind::Timeout);
    EXPECT_FALSE(connection.client->isConnected());
}

TEST(QuorixClientTimeout, InvalidValuesAreRefusedAndNulloptClearsIt) {
    QuorixClient client("127.0.0.1", "1", nullptr, 1024);
    for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(client.setTimeout(seconds), QuorixException) << seconds;
    }
    client.setTimeout(2.5);
    EXPECT_EQ(client.getTimeout(), std::optional<double>(2.5));
    client.setTimeout(std::nullopt);
    EXPECT_FALSE(client.getTimeout().has_value());
}

TEST(QuorixClientErrorKinds, PeerHangingUpIsAConnectionErrorAndBadBytesAProtocolError) {
    {
        LoopbackConnection connection;
        const std::optional<QuorixException> error =
            runAnsweredQuery(connection, "HTTP/1.1 200 OK\r\n\r\n0000", true);
        ASSERT_TRUE(error.has_value());
        EXPECT_STREQ(error->what(), "Connection closed mid-response");
        EXPECT_EQ(error->kind(), ErrorKind::Connection);
    }
    {
        LoopbackConnection connection;
        const std::optional<QuorixException> error =
            runAnsweredQuery(connection, "HTTP/1.1 200 OK\r\n\r\n0000000G\r\n");
        ASSERT_TRUE(error.has_value());
        EXPECT_STREQ(error->what(), "Invalid character in chunk size line");
        EXPECT_EQ(error->kind(), ErrorKind::Protocol);
        EXPECT_FALSE(connection.client->isConnected());
    }
}

TEST(QuorixClientOutOfStep, BytesWaitingBeforeARequestFailTheQueryWithoutSendingIt) {
    LoopbackConnection connection;
    ASSERT_FALSE(runAnsweredQuery(connection, END_ONLY_RESPONSE).has_value());
    connection.peerWrite(END_ONLY_RESPONSE);  // an answer nobody asked for
    pollfd readable {net::proto::QuorixClientTestAccess::socket(*connection.client), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);

    const std::optional<QuorixException> error = runQuery(*connection.client);
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Unexpected data from the server before the request was sent");
    EXPECT_EQ(error->kind(), ErrorKind::Protocol);
    EXPECT_FALSE(connection.client->isConnected());
    EXPECT_EQ(connection.peerReadToEnd(), "");  // no second request was sent
}

}  // namespace
