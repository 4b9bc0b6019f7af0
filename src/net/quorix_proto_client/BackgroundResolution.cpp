#include "net/quorix_proto_client/BackgroundResolution.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace net::proto {

// Shared by the caller and the resolving thread; whichever lets go last frees it. The eventfd
// is closed by the caller when the call has returned by the time the caller lets go, else by
// the thread once it has signalled it: so a finished resolution holds no descriptor open after
// its caller is done with it.
struct BackgroundResolution::State {
    std::string host;
    std::string port;
    ::addrinfo hints {};
    int readyFd {-1};
    int result {0};
    ::addrinfo* found {nullptr};

    std::mutex mutex;
    bool done {false};       // the call returned and readyFd was signalled
    bool abandoned {false};  // the caller let go before that

    ~State() {
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
    }
};

BackgroundResolution::BackgroundResolution(std::string host, std::string port,
                                           const ::addrinfo& hints)
    : _state(std::make_shared<State>()) {
    _state->host = std::move(host);
    _state->port = std::move(port);
    _state->hints = hints;
    _state->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_state->readyFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    try {
        std::thread([state = _state] {
            ::addrinfo* found = nullptr;
            const int result = ::getaddrinfo(state->host.c_str(), state->port.c_str(),
                                             &state->hints, &found);
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->result = result;
            state->found = found;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored =
                ::write(state->readyFd, &one, sizeof(one));
            state->done = true;
            if (state->abandoned) {
                ::close(state->readyFd);
            }
        }).detach();
    } catch (...) {
        ::close(_state->readyFd);
        throw;
    }
}

BackgroundResolution::~BackgroundResolution() {
    const std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->done) {
        ::close(_state->readyFd);
    } else {
        _state->abandoned = true;
    }
}

int BackgroundResolution::readyFd() const {
    return _state->readyFd;
}

bool BackgroundResolution::ready() const {
    const std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->done;
}

int BackgroundResolution::take(::addrinfo** found) {
    const std::lock_guard<std::mutex> lock(_state->mutex);
    *found = _state->found;
    _state->found = nullptr;
    return _state->result;
}

}  // namespace net::proto
