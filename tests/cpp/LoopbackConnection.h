#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "QuorixClientTestAccess.h"
#include "net/quorix_proto_client/QuorixClient.h"

// A QuorixClient connected over 127.0.0.1 to a socket the test holds: `peer` is the server's
// end of the connection. `peerReceiveBuffer`, when not 0, is set on the listening socket before
// the connection is made, so that the accepted socket inherits it (and the window it offers is
// sized from it).
class LoopbackConnection {
public:
    explicit LoopbackConnection(size_t inBufCapacity = 1024, int peerReceiveBuffer = 0)
        : _listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (peerReceiveBuffer != 0) {
            ::setsockopt(_listener, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer,
                         sizeof(peerReceiveBuffer));
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(address);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
            ::listen(_listener, 1) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        client = std::make_unique<net::proto::QuorixClient>(
            "127.0.0.1", std::to_string(ntohs(address.sin_port)), nullptr, inBufCapacity);
        client->connect();
        // A safety net, never a means of synchronisation: a wait this long means the test is
        // broken, and it then fails instead of hanging.
        client->setTimeout(10.0);
        peer = ::accept(_listener, nullptr, nullptr);
        if (peer < 0) {
            throw std::runtime_error("accept failed");
        }
    }

    ~LoopbackConnection() {
        ::close(peer);
        ::close(_listener);
    }

    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // Writes all of `bytes` from the server's end.
    void peerWrite(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                throw std::runtime_error("peer write failed");
            }
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
    }

    // Ends the server's sending side: the client reads end-of-stream after the bytes written.
    void peerEndOfStream() const { ::shutdown(peer, SHUT_WR); }

    // Reads from the server's end, `pieceSize` bytes at most per read, until the client closes
    // the connection.
    std::string peerReadToEnd(size_t pieceSize = 4096) const {
        std::string received;
        std::string piece(pieceSize, '\0');
        for (;;) {
            const ssize_t got = ::recv(peer, piece.data(), piece.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return received;
            }
            received.append(piece.data(), static_cast<size_t>(got));
        }
    }

    std::unique_ptr<net::proto::QuorixClient> client;
    int peer = -1;

private:
    int _listener;
};
