#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {
class LocalMemory;
}

namespace net::proto {

// The transport behind one Python client: connection settings, the blocking TCP socket and
// (as the protocol layers arrive) the receive state and the value arenas the decoder fills.
// Used by one thread at a time; never copied.
class QuorixClient {
public:
    // All 64 bits set selects the head commit / head change.
    static constexpr uint64_t HEAD = ~uint64_t{0};

    // Validates host and port like the setters, reads QUORIXDB_AUTH_TOKEN (applied through
    // setAuthToken when set and not empty). Does not connect.
    QuorixClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                 size_t inBufCapacity);
    ~QuorixClient();

    QuorixClient(const QuorixClient&) = delete;
    QuorixClient& operator=(const QuorixClient&) = delete;
    QuorixClient(QuorixClient&&) = delete;
    QuorixClient& operator=(QuorixClient&&) = delete;

    // Closes any previous connection, then connects to the first resolved address that accepts.
    void connect();
    // Drops buffered input and closes the socket when open. Harmless when not connected.
    void disconnect();
    // True while a socket is held; the socket is not probed.
    bool isConnected() const { return _socket >= 0; }

    void setGraphName(const std::string& graphName);
    void setAuthToken(const std::string& token);
    void setHost(const std::string& host);
    void setPort(const std::string& port);
    void setCommitHash(uint64_t hash) { _commitHash = hash; }
    void clearCommitHash() { _commitHash = HEAD; }
    void setChangeID(uint64_t id) { _changeID = id; }
    void clearChangeID() { _changeID = HEAD; }

    const std::string& getHost() const { return _host; }
    const std::string& getPort() const { return _port; }
    const std::string& getGraphName() const { return _graphName; }
    bool hasAuthToken() const { return !_authToken.empty(); }
    uint64_t getCommitHash() const { return _commitHash; }
    uint64_t getChangeID() const { return _changeID; }

private:
    // Refuses bytes 0x00-0x1F and 0x7F (bytes >= 0x80 pass), so that no setting can end a
    // request line or header early and smuggle in one of its own.
    static void rejectControlChars(const char* what, std::string_view value);

    void closeSocket();

    std::string _host;
    std::string _port;
    std::string _graphName {"default"};
    std::string _authToken;
    uint64_t _commitHash {HEAD};
    uint64_t _changeID {HEAD};
    int _socket {-1};

    db::LocalMemory* _mem {nullptr};
    size_t _inBufCapacity {0};
};

}  // namespace net::proto
