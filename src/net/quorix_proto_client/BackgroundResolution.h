#pragma once

#include <netdb.h>

#include <memory>
#include <string>

namespace net::proto {

// One getaddrinfo() call on a thread of its own, so that its caller can wait for it like for
// any socket (poll on readyFd(), with a timeout and a cancellation event) and give up on it:
// the resolver itself cannot be interrupted, so an abandoned call runs on, and its thread frees
// what it found when it ends.
class BackgroundResolution {
public:
    // Starts the call; throws std::system_error when no thread can be started.
    BackgroundResolution(std::string host, std::string port, const ::addrinfo& hints);
    ~BackgroundResolution();

    BackgroundResolution(const BackgroundResolution&) = delete;
    BackgroundResolution& operator=(const BackgroundResolution&) = delete;

    // Readable once the call has returned.
    int readyFd() const;
    // True once the call has returned (the result is then visible to this thread).
    bool ready() const;
    // Once ready(): getaddrinfo()'s result code; on success `*found` receives the address list,
    // which the caller frees with freeaddrinfo().
    int take(::addrinfo** found);

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace net::proto
