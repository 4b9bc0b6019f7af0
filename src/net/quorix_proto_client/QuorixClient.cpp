#include "net/quorix_proto_client/QuorixClient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace net::proto {

namespace {

// connect() on a blocking socket, returning 0 or the error number. A connect interrupted by a
// signal keeps going in the kernel and must not be restarted (a second call would report
// EALREADY), so the interrupted case waits for the socket to become writable and then reads
// the attempt's outcome.
int connectSocket(int fd, const sockaddr* address, socklen_t addressLen,
                  const std::function<void()>& onInterrupted) {
    if (::connect(fd, address, addressLen) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return errno;
    }
    pollfd waiter {fd, POLLOUT, 0};
    while (::poll(&waiter, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
        if (onInterrupted) {
            onInterrupted();
        }
    }
    int error = 0;
    socklen_t errorLen = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) != 0) {
        return errno;
    }
    return error;
}

}  // namespace

QuorixClient::QuorixClient(const std::string& host, const std::string& port, db::LocalMemory* mem,
                           size_t inBufCapacity)
    : _host(host), _port(port), _mem(mem), _inBuf(inBufCapacity) {
    rejectControlChars("host", _host);
    rejectControlChars("port", _port);

    const char* envToken = std::getenv("QUORIXDB_AUTH_TOKEN");
    if (envToken != nullptr && envToken[0] != '\0') {
        setAuthToken(envToken);
    }
}

QuorixClient::~QuorixClient() { closeSocket(); }

void QuorixClient::rejectControlChars(const char* what, std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw QuorixException(fmt::format(
                "Invalid {}: control characters (including CR/LF) are not allowed", what));
        }
    }
}

void QuorixClient::setGraphName(const std::string& graphName) {
    rejectControlChars("graph name", graphName);
    _graphName = graphName;
}

void QuorixClient::setAuthToken(const std::string& token) {
    rejectControlChars("auth token", token);
    _authToken = token;
}

void QuorixClient::setHost(const std::string& host) {
    rejectControlChars("host", host);
    _host = host;
}

void QuorixClient::setPort(const std::string& port) {
    rejectControlChars("port", port);
    _port = port;
}

void QuorixClient::closeSocket() {
    if (_socket >= 0) {
        // close() is not retried on EINTR: on Linux the descriptor is released either way.
        ::close(_socket);
        _socket = -1;
    }
}

void QuorixClient::disconnect() {
    _inBuf.clear();
    _scratchPos = 0;
    _scratchLen = 0;
    closeSocket();
}

void QuorixClient::connect() {
    disconnect();

    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(_host.c_str(), _port.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM leaves the cause in errno; gai_strerror still gives the resolver's text.
        throw QuorixException(
            fmt::format("Failed to resolve remote address: {}", ::gai_strerror(rc)));
    }
    // Freed however the walk ends, also when an interrupt handler throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    int lastError = 0;
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int connectError;
        try {
            connectError = connectSocket(fd, entry->ai_addr, entry->ai_addrlen, _onInterrupted);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (connectError == 0) {
            _socket = fd;
            return;
        }
        lastError = connectError;
        ::close(fd);
    }

    throw QuorixException(
        fmt::format("Failed to connect to {}:{}: {}", _host, _port, std::strerror(lastError)));
}

}  // namespace net::proto
