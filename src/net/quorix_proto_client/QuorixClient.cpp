/*
 * Sets up the client's query settings and opens or closes its connection, dropping any query state
 * before the socket goes.
 */
#include "net/quorix_proto_client/QuorixClient.h"

#include <cstdlib>

#include "net/quorix_proto_client/ResponseDriver.h"

namespace net::proto {

QuorixClient::QuorixClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                           size_t inBufCapacity)
    : _connection(host, port), _mem(mem), _inBuf(inBufCapacity) {
    const char* envToken = std::getenv("QUORIXDB_AUTH_TOKEN");
    // An empty variable counts as unset; any other value passes the same check as a caller's
    // token.
    if (envToken != nullptr && envToken[0] != '\0') {
        setAuthToken(envToken);
    }
}

QuorixClient::~QuorixClient() = default;

void QuorixClient::setGraphName(const std::string& graphName) {
    // Checked before the assignment, so a refused name leaves the previous one in place.
    rejectControlChars("graph name", graphName);
    _graphName = graphName;
}

void QuorixClient::setAuthToken(const std::string& token) {
    rejectControlChars("auth token", token);
    _authToken = token;
}

void QuorixClient::connect() {
    disconnect();
    const QuorixConnection::CancellableCall cancellable(_connection);
    _connection.open();
}

void QuorixClient::disconnect() {
    endPending();
    _query.reset();
    _reader.clear();
    _connection.close();
}

}  // namespace net::proto
