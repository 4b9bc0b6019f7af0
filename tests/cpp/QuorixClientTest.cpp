/*
 * Tests connecting, disconnecting and the initial state of a client, using loopback sockets and a
 * replaced resolver. The definitions of getaddrinfo and freeaddrinfo below serve two prepared host
 * names and forward other calls to the system. Tests fill the resolver's lists before connecting,
 * then compare descriptor counts to find sockets left open. The resolver state is global and
 * outlives each test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"

// Name resolution is replaced for two host names: "multi.test", so that a test can hand the
// client a list of several addresses in a chosen order, and "slow.test", whose lookup does not
// return until the test lets it (and then fails). Every other name goes to the system.
namespace fake_resolver {

// Guards the two variables below. One condition variable announces both a started lookup and the
// release, so every waiter tests its own predicate and the notifications go to all.
std::mutex slowMutex;
std::condition_variable slowChanged;
// Never reset: it counts lookups over the whole process, so the number a test waits for includes
// those started earlier.
int slowLookups = 0;      // "slow.test" lookups that have started
// Once true it stays true, and later "slow.test" lookups fail without waiting.
bool slowReleased = false;

int slowLookup() {
    std::unique_lock<std::mutex> lock(slowMutex);
    ++slowLookups;
    slowChanged.notify_all();
    slowChanged.wait(lock, [] { return slowReleased; });
    return EAI_NONAME;
}

void waitForSlowLookups(int count) {
    std::unique_lock<std::mutex> lock(slowMutex);
    slowChanged.wait(lock, [count] { return slowLookups >= count; });
}

void releaseSlowLookups() {
    const std::lock_guard<std::mutex> lock(slowMutex);
    slowReleased = true;
    slowChanged.notify_all();
}

// Entry i here belongs with entry i of `families`, so both lists must have the same length.
std::vector<sockaddr_in> addresses;   // what "multi.test" resolves to
std::vector<int> families;            // family per entry (an unusable one makes socket() fail)
// Tells freeaddrinfo() which list is its own, and being null again shows that the client freed it.
// There is one slot, so only one such list may be outstanding at a time.
addrinfo* handedOut = nullptr;

addrinfo* build() {
    addrinfo* head = nullptr;
    // Going backwards and putting each entry in front keeps the order of `addresses`. Three
    // entries are visited as 2, 1, 0, and an empty vector gives a null list.
    for (size_t i = addresses.size(); i-- > 0;) {
        auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
        auto* address = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
        *address = addresses[i];
        entry->ai_family = families[i];
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_addr = reinterpret_cast<sockaddr*>(address);
        entry->ai_addrlen = sizeof(sockaddr_in);
        entry->ai_next = head;
        head = entry;
    }
    return head;
}

}  // namespace fake_resolver

// Having C linkage and the library's own name, this is found before the system's function.
// RTLD_NEXT then looks up the definition that follows this one, which avoids calling itself.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    if (node != nullptr && std::strcmp(node, "slow.test") == 0) {
        return fake_resolver::slowLookup();
    }
    if (node != nullptr && std::strcmp(node, "multi.test") == 0) {
        fake_resolver::handedOut = fake_resolver::build();
        *result = fake_resolver::handedOut;
        return 0;
    }
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}

extern "C" void freeaddrinfo(addrinfo* list) {
    // Prepared lists come from calloc and are freed here entry by entry; the system's lists must
    // go back to the system's function.
    if (list != nullptr && list == fake_resolver::handedOut) {
        while (list != nullptr) {
            // The link is read before the entry that holds it is freed.
            addrinfo* next = list->ai_next;
            std::free(list->ai_addr);
            std::free(list);
            list = next;
        }
        fake_resolver::handedOut = nullptr;
        return;
    }
    using Fn = void (*)(addrinfo*);
    static auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    real(list);
}

namespace {

using net::proto::QuorixClient;

// The count includes ".", ".." and the descriptor opened for the directory itself, so only the
// difference between two counts means anything. It needs Linux's /proc.
int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;

    // Binding to port 0 lets the kernel choose a free port, which getsockname() then reports.
    // Nothing calls accept(): the kernel completes connections into the listen backlog, which is
    // enough for a client to connect.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 8);
        socklen_t len = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// A port on 127.0.0.1 where nothing listens: bound once, then released.
uint16_t refusingPort() {
    Listener temporary;
    return temporary.port;
}

std::string connectError(QuorixClient& client) {
    try {
        client.connect();
    } catch (const QuorixException& e) {
        return e.what();
    }
    return "<connected>";
}

TEST(QuorixClientConnect, LaterAddressAcceptsAfterEarlierOnesFail) {
    Listener listener;
    // The three entries fail at socket(), fail at connect() and succeed, in that order. The first
    // one's address is never used.
    fake_resolver::addresses = {loopback(0), loopback(refusingPort()), loopback(listener.port)};
    fake_resolver::families = {AF_APPLETALK, AF_INET, AF_INET};  // first: socket() fails

    QuorixClient client("multi.test", "1", nullptr, 1024);
    // Counted after the listener and client exist, so the one extra descriptor later is the
    // connected socket.
    const int before = openDescriptorCount();
    client.connect();
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before + 1) << "a failed attempt left its socket open";
    EXPECT_EQ(fake_resolver::handedOut, nullptr) << "address list not freed";
    client.disconnect();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(QuorixClientConnect, AllAddressesFailReportsTheLastError) {
    fake_resolver::addresses = {loopback(0), loopback(refusingPort())};
    fake_resolver::families = {AF_APPLETALK, AF_INET};

    QuorixClient client("multi.test", "7", nullptr, 1024);
    const int before = openDescriptorCount();
    // The entry order decides the expected text: the refused connection comes last, so its error
    // is reported and not the earlier socket() failure.
    EXPECT_EQ(connectError(client),
              std::string("Failed to connect to multi.test:7: ") + std::strerror(ECONNREFUSED));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(fake_resolver::handedOut, nullptr) << "address list not freed";
}

TEST(QuorixClientConnect, ResolutionFailureCarriesResolverText) {
    QuorixClient client("127.0.0.1", "no-such-service-name", nullptr, 1024);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* unused = nullptr;
    // The same lookup is made directly to get the platform's own error code, so the expected text
    // is not tied to one C library.
    const int code = ::getaddrinfo("127.0.0.1", "no-such-service-name", &hints, &unused);
    ASSERT_NE(code, 0);
    EXPECT_EQ(connectError(client),
              std::string("Failed to resolve remote address: ") + ::gai_strerror(code));
    EXPECT_FALSE(client.isConnected());
}

// A lookup that never returns on its own: the client's timeout ends the wait for it, and so
// does cancel() from another thread; the client stays disconnected either way. The lookups are
// let go at the end, when the test no longer waits for them.
TEST(QuorixClientConnect, SlowResolutionEndsByTimeoutOrCancel) {
    QuorixClient bounded("slow.test", "9000", nullptr, 1024);
    bounded.setTimeout(0.05);
    try {
        bounded.connect();
        FAIL() << "connected";
    } catch (const QuorixException& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Timeout);
        EXPECT_STREQ(e.what(), "Timed out after 0.05 s resolving host 'slow.test'");
    }
    EXPECT_FALSE(bounded.isConnected());

    QuorixClient unbounded("slow.test", "9000", nullptr, 1024);
    std::string outcome;
    // `outcome` is written by this thread and read only after join(), so it needs no lock.
    std::thread connecting([&] { outcome = connectError(unbounded); });
    // The lookup has started, so connect() is inside its cancellable call: cancel() reaches it.
    fake_resolver::waitForSlowLookups(2);
    // The wait above is for 2 because the first client's lookup is already counted. Waiting for 1
    // would return at once, and cancel() could then arrive before connect() had begun.
    unbounded.cancel();
    connecting.join();
    // Released only after the join, so the cancelled result cannot come from the lookup failing.
    fake_resolver::releaseSlowLookups();
    EXPECT_EQ(outcome, "Connect cancelled");
    EXPECT_FALSE(unbounded.isConnected());
}

TEST(QuorixClientConnect, ReconnectClosesTheFirstSocket) {
    Listener listener;
    QuorixClient client("127.0.0.1", std::to_string(listener.port), nullptr, 1024);
    const int before = openDescriptorCount();
    client.connect();
    client.connect();
    EXPECT_EQ(openDescriptorCount(), before + 1);
    client.disconnect();
    // A second disconnect() must do no harm: the descriptor count stays where it was.
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(openDescriptorCount(), before);
}

// The variable is removed first because the constructor takes a token from it, and one set in the
// surrounding shell would break the check. All bits set is what the selectors return while unset.
TEST(QuorixClientState, Defaults) {
    ::unsetenv("QUORIXDB_AUTH_TOKEN");
    QuorixClient client("srv", "80", nullptr, 1024);
    EXPECT_EQ(client.getGraphName(), "default");
    EXPECT_FALSE(client.hasAuthToken());
    EXPECT_EQ(client.getCommitHash(), ~uint64_t{0});
    EXPECT_EQ(client.getChangeID(), ~uint64_t{0});
    EXPECT_FALSE(client.isConnected());
}

TEST(QuorixClientState, EnvironmentToken) {
    ::setenv("QUORIXDB_AUTH_TOKEN", "secret", 1);
    EXPECT_TRUE(QuorixClient("srv", "80", nullptr, 1024).hasAuthToken());
    ::setenv("QUORIXDB_AUTH_TOKEN", "", 1);
    EXPECT_FALSE(QuorixClient("srv", "80", nullptr, 1024).hasAuthToken());
    ::setenv("QUORIXDB_AUTH_TOKEN", "bad\ntoken", 1);
    try {
        QuorixClient client("srv", "80", nullptr, 1024);
        ADD_FAILURE() << "constructor accepted a token with a line feed";
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid auth token: control characters (including CR/LF) are not allowed");
    }
    ::unsetenv("QUORIXDB_AUTH_TOKEN");
}

TEST(QuorixClientState, SelectorsRoundTrip) {
    QuorixClient client("srv", "80", nullptr, 1024);
    // Zero is an ordinary selector value and must stay distinct from the unset one.
    client.setCommitHash(0);
    client.setChangeID(255);
    EXPECT_EQ(client.getCommitHash(), 0u);
    EXPECT_EQ(client.getChangeID(), 255u);
    client.clearCommitHash();
    client.clearChangeID();
    EXPECT_EQ(client.getCommitHash(), ~uint64_t{0});
    EXPECT_EQ(client.getChangeID(), ~uint64_t{0});
}

}  // namespace
