#pragma once

#include <string>
#include <string_view>

#include "net/quorix_proto_client/QuorixClient.h"

namespace net::proto {

// Reaches the request writer, the response reader and the receive state of a QuorixClient, so
// that native tests can drive them over a real socket before the query driver calls them.
struct QuorixClientTestAccess {
    static int socket(const QuorixClient& client) { return client._socket; }

    static void sendRequest(QuorixClient& client, const std::string& body) {
        client.sendRequest(body);
    }

    static void recvHttpResponseHeaders(QuorixClient& client) {
        client.recvHttpResponseHeaders();
    }
    static void fillScratch(QuorixClient& client) { client.fillScratch(); }
    static void recvExactly(QuorixClient& client, void* dst, size_t n) {
        client.recvExactly(dst, n);
    }
    static void recvCrlf(QuorixClient& client) { client.recvCrlf(); }
    static size_t recvChunkSizeLine(QuorixClient& client) { return client.recvChunkSizeLine(); }
    static void recvChunkBody(QuorixClient& client, size_t chunkSize, ProtoHeader* header) {
        client.recvChunkBody(chunkSize, header);
    }

    static const QuorixProtoInBuf& inBuf(const QuorixClient& client) { return client._inBuf; }
    // The scratch bytes read from the socket and not yet consumed.
    static std::string_view unconsumedScratch(const QuorixClient& client) {
        return {client._scratch.data() + client._scratchPos,
                client._scratchLen - client._scratchPos};
    }
    static size_t scratchLen(const QuorixClient& client) { return client._scratchLen; }
    static void setScratchLen(QuorixClient& client, size_t len) { client._scratchLen = len; }
};

}  // namespace net::proto
