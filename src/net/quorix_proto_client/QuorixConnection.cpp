#include "net/quorix_proto_client/QuorixConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/BackgroundResolution.h"
#include "net/quorix_proto_client/IpAddress.h"

namespace net::proto {

namespace {

constexpr double MAX_TIMEOUT_SECONDS = 1e9;  // about 31 years: "no limit" for any caller

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends early.
int pollMillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, std::numeric_limits<int>::max()));
}

// A time bound given in seconds (`what` names it in the message), positive and finite, as a
// clock duration; zero for none.
std::chrono::steady_clock::duration durationOf(const char* what, std::optional<double> seconds) {
    if (!seconds) {
        return {};
    }
    if (!(std::isfinite(*seconds) && *seconds > 0)) {
        throw QuorixException(fmt::format(
            "Invalid {}: {} (expected a positive number of seconds)", what, *seconds));
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(*seconds, MAX_TIMEOUT_SECONDS)));
}

// connectTo's error for an attempt that outlasted the client's timeout (errno values are positive).
constexpr int TIMED_OUT = -1;

void drainEvent(int eventFd) {
    uint64_t count;
    // Non-blocking: fails with EAGAIN when nothing was signalled, which is just as good.
    [[maybe_unused]] const ssize_t ignored = ::read(eventFd, &count, sizeof(count));
}

}  // namespace

void QuorixConnection::setCancellable(bool cancellable) {
    const std::lock_guard lock(_cancelMutex);
    _cancellable = cancellable;
    _cancelRequested.store(false, std::memory_order_release);
    drainEvent(_cancelEvent);
}

QuorixConnection::QuorixConnection(const std::string& host, const std::string& port)
    : _host(host), _port(port) {
    validateHost(_host);
    validatePort(_port);
    // Last, so that nothing can fail after it and leave it unclosed.
    _cancelEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_cancelEvent < 0) {
        throw QuorixException(
            fmt::format("Failed to create the cancellation event: {}", std::strerror(errno)));
    }
}

QuorixConnection::~QuorixConnection() {
    close();
    ::close(_cancelEvent);
}

void rejectControlChars(const char* what, std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw QuorixException(fmt::format(
                "Invalid {}: control characters (including CR/LF) are not allowed", what));
        }
    }
}

void QuorixConnection::setHost(const std::string& host) {
    validateHost(host);
    _host = host;
}

void QuorixConnection::setPort(const std::string& port) {
    validatePort(port);
    _port = port;
}

void QuorixConnection::validateHost(std::string_view host) {
    rejectControlChars("host", host);
    if (host.find_first_of(" /?#@") != std::string_view::npos) {
        throw QuorixException(
            "Invalid host: spaces and the characters / ? # @ are not allowed");
    }
}

void QuorixConnection::validatePort(std::string_view port) {
    rejectControlChars("port", port);
    const bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (!numeric) {
        // A service name, resolved at connect(): it starts with a letter, so that the resolver
        // never reads a number out of it ("+102321", " 80", "-1" would become some port).
        const auto nameChar = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
                   c == '.';
        };
        const bool serviceName = !port.empty() &&
                                 std::isalpha(static_cast<unsigned char>(port.front())) != 0 &&
                                 std::all_of(port.begin(), port.end(), nameChar);
        if (!serviceName) {
            throw QuorixException(fmt::format(
                "Invalid port: '{}' is neither a number within 1-65535 nor a service name", port));
        }
        return;
    }
    const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    unsigned value = 0;
    for (const char digit : digits.substr(0, 6)) {
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (digits.size() > 5 || value < 1 || value > 65535) {
        throw QuorixException(fmt::format("Invalid port: {} is outside 1-65535", port));
    }
}

std::string QuorixConnection::resolvableHost() const {
    if (_host.size() >= 2 && _host.front() == '[' && _host.back() == ']') {
        return _host.substr(1, _host.size() - 2);
    }
    return _host;
}

std::string QuorixConnection::hostHeaderValue() const {
    const bool bareIpv6 = _host.find(':') != std::string::npos && _host.front() != '[';
    return bareIpv6 ? fmt::format("[{}]:{}", _host, _port) : fmt::format("{}:{}", _host, _port);
}

void QuorixConnection::setTimeout(std::optional<double> seconds) {
    _timeout = durationOf("timeout", seconds);
    _timeoutSeconds = seconds;
}

void QuorixConnection::setConnectTimeout(std::optional<double> seconds) {
    _connectTimeout = durationOf("connect timeout", seconds);
    _connectTimeoutSeconds = seconds;
}

void QuorixConnection::cancel() {
    const std::lock_guard lock(_cancelMutex);
    if (!_cancellable) {
        return;
    }
    _cancelRequested.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which would still leave the event readable.
    [[maybe_unused]] const ssize_t ignored = ::write(_cancelEvent, &one, sizeof(one));
}

void QuorixConnection::throwCancelled(Wait what) const {
    throw QuorixException(what == Wait::Connect || what == Wait::Resolve ? "Connect cancelled"
                                                                         : "Query cancelled",
                          ErrorKind::Cancelled);
}

void QuorixConnection::setQueryDeadline(std::optional<double> seconds) {
    _deadline = durationOf("deadline", seconds);
    _deadlineSeconds = seconds;
}

QuorixConnection::DeadlineScope::DeadlineScope(QuorixConnection& connection)
    : _connection(connection) {
    if (_connection._deadlineSeconds) {
        _connection._deadlineAt = std::chrono::steady_clock::now() + _connection._deadline;
    }
}

void QuorixConnection::startDeadline() {
    _deadlineAt.reset();
    if (_deadlineSeconds) {
        _deadlineAt = std::chrono::steady_clock::now() + _deadline;
    }
}

void QuorixConnection::checkResponseWait(bool body) const {
    const Wait what = body ? Wait::ResponseBody : Wait::ResponseHead;
    throwIfCancelled(what);
    throwIfPastDeadline();
}

void QuorixConnection::checkResponseIdle(bool body,
                                         std::chrono::steady_clock::time_point since) const {
    if (_timeoutSeconds && std::chrono::steady_clock::now() >= since + _timeout) {
        throw timeoutError(body ? Wait::ResponseBody : Wait::ResponseHead);
    }
}

std::optional<std::chrono::steady_clock::time_point> QuorixConnection::responseWaitEnd(
    std::chrono::steady_clock::time_point since) const {
    std::optional<std::chrono::steady_clock::time_point> end;
    if (_timeoutSeconds) {
        end = since + _timeout;
    }
    if (_deadlineAt && (!end || *_deadlineAt < *end)) {
        end = _deadlineAt;
    }
    return end;
}

QuorixException QuorixConnection::deadlineError() const {
    return QuorixException(
        fmt::format("Query exceeded its deadline of {:g} s", _deadlineSeconds.value_or(0)),
        ErrorKind::Timeout);
}

void QuorixConnection::awaitReady(int fd, short events, Wait what) {
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    // The wait ends at the earlier of the client's timeout and the query's deadline.
    std::optional<std::chrono::steady_clock::time_point> end;
    if (_timeoutSeconds) {
        end = deadline;
    }
    if (_deadlineAt && (!end || *_deadlineAt < *end)) {
        end = _deadlineAt;
    }
    for (;;) {
        throwIfPastDeadline();
        pollfd waiting[2] = {{fd, events, 0}, {_cancelEvent, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, end ? pollMillisecondsUntil(*end) : -1);
        if (ready < 0) {
            if (errno != EINTR) {
                throw connectionError(
                    fmt::format("Failed to wait for the server: {}", std::strerror(errno)));
            }
            runInterruptHandler();
            throwIfCancelled(what);
            continue;
        }
        if (waiting[1].revents != 0) {
            throwCancelled(what);
        }
        if (waiting[0].revents != 0) {
            return;  // ready, or an error / hang-up that the next socket call reports
        }
        throwIfPastDeadline();
        if (_timeoutSeconds && std::chrono::steady_clock::now() >= deadline) {
            throw timeoutError(what);
        }
    }
}

QuorixException QuorixConnection::timeoutError(Wait what) const {
    return QuorixException(
        fmt::format("Timed out after {:g} s {}", _timeoutSeconds.value_or(0), describeWait(what)),
        ErrorKind::Timeout);
}

std::string QuorixConnection::describeWait(Wait what) const {
    switch (what) {
        case Wait::Resolve:
            return fmt::format("resolving host '{}'", _host);
        case Wait::Connect:
            return fmt::format("connecting to {}:{}", _host, _port);
        case Wait::Send:
            return "sending the request";
        case Wait::ResponseHead:
            return "waiting for the server's response";
        case Wait::ResponseBody:
            break;
    }
    return "waiting for the rest of the response";
}

void QuorixConnection::close() {
    _tlsSession.reset();  // before the socket it reads and writes goes
    const int fd = _socket.exchange(-1);
    if (fd >= 0) {
        // close() is not retried on EINTR: on Linux the descriptor is released either way.
        ::close(fd);
    }
}

int QuorixConnection::connectTo(const addrinfo& entry, int* error) {
    // Non-blocking from the start, so that the handshake is a wait like any other: bounded by
    // the timeout, ended by cancel(), and interruptible by signals without restarting connect()
    // (which would report EALREADY).
    const int fd = ::socket(entry.ai_family, entry.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            entry.ai_protocol);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (entry.ai_family == AF_INET || entry.ai_family == AF_INET6) {
        // Requests are written whole, so nothing is gained by holding back a small segment
        // until the previous one is acknowledged; doing so would stall a request sent in more
        // than one write (TLS records) for the peer's delayed ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    if (::connect(fd, entry.ai_addr, entry.ai_addrlen) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    try {
        awaitReady(fd, POLLOUT, Wait::Connect);
    } catch (const QuorixException& e) {
        ::close(fd);
        if (e.kind() != ErrorKind::Timeout) {
            throw;
        }
        *error = TIMED_OUT;  // this address timed out; the next one may still answer
        return -1;
    } catch (...) {
        ::close(fd);
        throw;
    }
    socklen_t errorLen = sizeof(*error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &errorLen) != 0) {
        *error = errno;
    }
    if (*error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int QuorixConnection::resolveAddresses(addrinfo** found) {
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    const std::string host = resolvableHost();
    if (isIpAddress(host)) {
        return ::getaddrinfo(host.c_str(), _port.c_str(), &hints, found);
    }
    std::optional<BackgroundResolution> pending;
    try {
        pending.emplace(host, _port, hints);
    } catch (const std::system_error&) {
        // No thread to spare: resolve here, without a time bound.
        return ::getaddrinfo(host.c_str(), _port.c_str(), &hints, found);
    }
    // Timeout or cancellation throws from the wait and leaves the lookup to finish on its own.
    while (!pending->ready()) {
        awaitReady(pending->readyFd(), POLLIN, Wait::Resolve);
    }
    return pending->take(found);
}

void QuorixConnection::open() {
    // While connecting, each wait is bounded by the shorter of the timeout and the connect
    // timeout; the timeout's own bound is back for the waits of the query.
    struct ConnectingBound {
        QuorixConnection& connection;
        std::optional<double> seconds;
        std::chrono::steady_clock::duration bound;
        explicit ConnectingBound(QuorixConnection& c)
            : connection(c), seconds(c._timeoutSeconds), bound(c._timeout) {
            if (c._connectTimeoutSeconds &&
                (!c._timeoutSeconds || *c._connectTimeoutSeconds < *c._timeoutSeconds)) {
                c._timeoutSeconds = c._connectTimeoutSeconds;
                c._timeout = c._connectTimeout;
            }
        }
        ~ConnectingBound() {
            connection._timeoutSeconds = seconds;
            connection._timeout = bound;
        }
        ConnectingBound(const ConnectingBound&) = delete;
        ConnectingBound& operator=(const ConnectingBound&) = delete;
    } const connecting(*this);

    addrinfo* found = nullptr;
    const int rc = resolveAddresses(&found);
    if (rc != 0) {
        // EAI_SYSTEM leaves the cause in errno; gai_strerror still gives the resolver's text.
        throw connectionError(
            fmt::format("Failed to resolve remote address: {}", ::gai_strerror(rc)));
    }
    // Freed however the walk ends, also when an interrupt handler throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    int lastError = 0;
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        throwIfCancelled(Wait::Connect);
        const int fd = connectTo(*entry, &lastError);
        if (fd >= 0) {
            _socket = fd;
            if (_tls.enabled) {
                try {
                    startTls();
                } catch (...) {
                    close();
                    throw;
                }
            }
            return;
        }
    }

    if (lastError == TIMED_OUT) {
        throw timeoutError(Wait::Connect);
    }
    throw connectionError(
        fmt::format("Failed to connect to {}:{}: {}", _host, _port, std::strerror(lastError)));
}

}  // namespace net::proto
