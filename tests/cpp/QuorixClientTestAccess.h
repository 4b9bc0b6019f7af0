#pragma once

#include <string>

#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "net/quorix_proto_client/ResponseBytes.h"

namespace net::proto {

// Reaches the request writer, the socket and the response reader of a QuorixClient, so that
// native tests can drive them over a real socket before the query driver calls them.
struct QuorixClientTestAccess {
    static int socket(const QuorixClient& client) {
        return client._connection.socketDescriptor();
    }

    static void sendRequest(QuorixClient& client, const std::string& body) {
        client.sendRequest(body);
    }

    // The client's response reader and the connection that feeds it, as the query driver
    // pairs them.
    static HttpResponseReader& reader(QuorixClient& client) { return client._reader; }
    static ResponseBytes& connection(QuorixClient& client) { return client._connection; }
    static const QuorixProtoInBuf& inBuf(const QuorixClient& client) { return client._inBuf; }
};

}  // namespace net::proto
