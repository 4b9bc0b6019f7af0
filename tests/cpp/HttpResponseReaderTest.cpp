// The HTTP response and chunk reader. Every case is fed to the reader directly, all at once, one
// byte per read and cut in two at every offset; and read by a client over a real loopback
// connection whose server end the test writes, with three deliveries: all bytes at once, one
// byte per socket read, and one byte per read with every read interrupted (EINTR) once first. A
// stand-in for recv/recvmsg (below) caps and interrupts the reads on the client's socket, so the
// split is exact and nothing depends on timing.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "LoopbackConnection.h"
#include "QuorixClientTestAccess.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "net/quorix_proto_client/ResponseBytes.h"
#include "net/quorix_proto_client/ResponseDriver.h"

namespace read_shim {

// With -1 no open descriptor matches, so reads on real sockets go straight through.
int targetFd = -1;              // only reads on this descriptor are shaped and counted
size_t maxBytesPerRead = 0;     // 0: no cap
bool interruptEveryRead = false;
// Flipped by failNow before it is tested, so starting at true makes the very first read the
// interrupted one.
bool interruptNext = true;
bool refuseReads = false;       // fail every read at once (a read that must not happen)
size_t reads = 0;               // reads on the target that reached the kernel

// Clears every setting and the counter, so no shaping leaks from one case into the next. Call it
// once the client's socket exists, because the descriptor is needed, and with -1 when done.
void reset(int fd, size_t maxBytes = 0, bool interrupt = false) {
    targetFd = fd;
    maxBytesPerRead = maxBytes;
    interruptEveryRead = interrupt;
    interruptNext = true;
    refuseReads = false;
    reads = 0;
}

// True when this call must fail (errno set): refused, or interrupted before the real read.
bool failNow() {
    // Refusal takes precedence over interruption and uses an errno other than EINTR. A caller that
    // retries interrupted reads would otherwise loop here forever.
    if (refuseReads) {
        errno = ENOTRECOVERABLE;
        return true;
    }
    if (!interruptEveryRead) {
        return false;
    }
    // With interruption on, calls alternate: the first flips the flag to false and fails with
    // EINTR, the second flips it back to true and goes through, the third fails again. A caller
    // that retries after EINTR therefore makes progress on every second call.
    interruptNext = !interruptNext;
    if (!interruptNext) {
        errno = EINTR;
        return true;
    }
    return false;
}

}  // namespace read_shim

// Defined in the test program under the C library's own name, so the client's calls land here.
// RTLD_NEXT looks up the next definition after this one, the real recv; calling recv by name would
// recurse. The lookup is done once and kept in the static.
extern "C" ssize_t recv(int fd, void* buffer, size_t len, int flags) {
    using Fn = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recv"));
    if (fd == read_shim::targetFd) {
        if (read_shim::failNow()) {
            return -1;
        }
        ++read_shim::reads;
        // Shortening the length is enough to force a partial read: the kernel never returns more
        // than was asked for, and the bytes left over stay queued for the next call.
        if (read_shim::maxBytesPerRead != 0) {
            len = std::min(len, read_shim::maxBytesPerRead);
        }
    }
    return real(fd, buffer, len, flags);
}

// The same shaping for reads that scatter into several buffers. Here the cap applies to the sum of
// all vectors, not to each one.
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    using Fn = ssize_t (*)(int, msghdr*, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recvmsg"));
    if (fd != read_shim::targetFd) {
        return real(fd, message, flags);
    }
    if (read_shim::failNow()) {
        return -1;
    }
    ++read_shim::reads;
    if (read_shim::maxBytesPerRead == 0) {
        return real(fd, message, flags);
    }
    // The lengths are changed in a copy, so the caller's own vector array stays as it was and can
    // be used to work out where to resume.
    std::vector<iovec> vectors(message->msg_iov, message->msg_iov + message->msg_iovlen);
    size_t left = read_shim::maxBytesPerRead;
    // Hands the allowance out from the front. With a cap of 1, vectors of 5 and 2048 bytes become
    // 1 and 0, so a later buffer gets bytes only when the earlier ones are full.
    for (iovec& vector : vectors) {
        vector.iov_len = std::min(vector.iov_len, left);
        left -= vector.iov_len;
    }
    msghdr shaped = *message;
    shaped.msg_iov = vectors.data();
    shaped.msg_iovlen = vectors.size();
    return real(fd, &shaped, flags);
}

namespace {

using net::proto::HttpResponseReader;
using net::proto::ProtoHeader;
using net::proto::QuorixClient;
using net::proto::QuorixProtoInBuf;
using net::proto::ResponseBytes;
using Step = HttpResponseReader::Step;
using Access = net::proto::QuorixClientTestAccess;

// In-buffer size given to the clients under test. The payload cases at the limit and one byte over
// it are built from this value, so they move with it.
constexpr size_t kInBufCapacity = 2048;

// dataLen is what the message header claims, while the payload is what the chunk framing
// delivered. They are kept apart so that a disagreement, such as a claimed 10 with 4 bytes
// received, can be expected as such.
struct Message {
    int type;
    uint32_t dataLen;
    std::string payload;
    bool operator==(const Message&) const = default;
};

// What reading one response produced: the messages in order, then the error if one ended it.
struct Outcome {
    std::vector<Message> messages;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. It gives payload sizes instead
// of the bytes, which may be binary and thousands long.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const Message& m : outcome.messages) {
        out << "[type " << m.type << ", dataLen " << m.dataLen << ", " << m.payload.size()
            << " payload bytes] ";
    }
    return out << "error: \"" << outcome.error << "\"";
}

// Reads one response from `bytes` as the query driver does, its payloads landing in `inBuf`.
Outcome readResponse(HttpResponseReader& reader, ResponseBytes& bytes,
                     const QuorixProtoInBuf& inBuf) {
    Outcome outcome;
    try {
        net::proto::receiveResponseHead(reader, bytes);
        ProtoHeader header {};
        while (net::proto::feedReader(reader, bytes, &header) == Step::Message) {
            outcome.messages.push_back({static_cast<int>(header.type), header.dataLen,
                                        std::string(inBuf.current(), inBuf.remaining())});
        }
    } catch (const QuorixException& e) {
        outcome.error = e.what();
    }
    return outcome;
}

Outcome readResponse(QuorixClient& client) {
    return readResponse(Access::reader(client), Access::connection(client), Access::inBuf(client));
}

// Bytes held by the test, handed to the reader without a socket: at most `maxPerRead` bytes a
// read (0: as many as asked for), the first read at most `firstRead` (0: no such cap); then the
// end of the stream, which fails as a plain connection's does.
class FedBytes : public ResponseBytes {
public:
    explicit FedBytes(std::string_view bytes, size_t maxPerRead = 0, size_t firstRead = 0)
        : _bytes(bytes), _maxPerRead(maxPerRead), _firstRead(firstRead) {}

    ssize_t receive(HttpResponseReader::Phase, std::span<iovec> into) override {
        size_t cap = _maxPerRead == 0 ? _bytes.size() : _maxPerRead;
        if (const size_t first = std::exchange(_firstRead, 0); first != 0) {
            cap = std::min(cap, first);
        }
        size_t moved = 0;
        for (const iovec& range : into) {
            const size_t step = std::min({range.iov_len, cap - moved, _bytes.size()});
            std::memcpy(range.iov_base, _bytes.data(), step);
            _bytes.remove_prefix(step);
            moved += step;
        }
        return static_cast<ssize_t>(moved);
    }
    QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                   int error) const override {
        return reader.readFailure(result, error, false, "127.0.0.1", "1");
    }
    bool holdsReceivedBytes() const override { return false; }
    // The bytes not handed out yet.
    size_t left() const { return _bytes.size(); }

private:
    std::string_view _bytes;
    size_t _maxPerRead;
    size_t _firstRead;
};

// Gives the reader all of `bytes` (as far as it asks for them), stepping it on; it then waits
// for more. Returns the steps it took other than asking for bytes.
std::vector<Step> give(HttpResponseReader& reader, std::string_view bytes) {
    std::vector<Step> steps;
    ProtoHeader header {};
    for (;;) {
        const Step step = reader.next(&header);
        if (step != Step::NeedBytes) {
            steps.push_back(step);
            if (step == Step::LastChunk) {
                return steps;
            }
            continue;
        }
        if (bytes.empty()) {
            return steps;
        }
        size_t moved = 0;
        for (const iovec& range : reader.wanted()) {
            const size_t n = std::min(range.iov_len, bytes.size());
            std::memcpy(range.iov_base, bytes.data(), n);
            bytes.remove_prefix(n);
            moved += n;
        }
        reader.received(moved);
    }
}

// -- hand-built wire bytes -------------------------------------------------------------------

// Header bytes of a message: the type, then the length as 4 little-endian bytes.
std::string header(int type, uint32_t dataLen) {
    // The braced list builds a string of exactly five characters, zero bytes included. For
    // example, header(7, 10) gives 07 0A 00 00 00.
    return {static_cast<char>(type), static_cast<char>(dataLen & 0xFF),
            static_cast<char>((dataLen >> 8) & 0xFF), static_cast<char>((dataLen >> 16) & 0xFF),
            static_cast<char>(dataLen >> 24)};
}
std::string message(int type, const std::string& payload) {
    return header(type, static_cast<uint32_t>(payload.size())) + payload;
}
// The size line is eight upper-case hex digits, padded with zeros, and counts the message header
// as well as the payload. A 4-byte payload makes a 9-byte message and the line "00000009".
std::string chunk(const std::string& messageBytes) {
    return fmt::format("{:08X}\r\n", messageBytes.size()) + messageBytes + "\r\n";
}
// Because 7 and 256 share no factor, any 256 neighbouring bytes differ, so a lost, repeated or
// shifted byte changes the result. The sequence also contains 0 at index 0, LF at 38 and CR at 75,
// which the reader must pass on as plain data.
std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i * 7 % 256);
    }
    return bytes;
}
// A well-formed head of exactly `total` bytes, blank line included.
std::string headOfSize(size_t total) {
    // The start takes 24 bytes and the closing CR LF pairs take 4, so a total of 1024 needs 996
    // padding characters. The total must be at least 28, or the unsigned subtraction wraps around.
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

const std::string OK_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The first CR LF ends the zero size line, the second ends the response.
const std::string LAST_CHUNK = "00000000\r\n\r\n";
// The explicit length is needed because the bytes begin with zero; as a plain C string the payload
// would be empty.
const std::string END_PAYLOAD("\x00\x00\x80\x3F", 4);  // 1.0f
// Must stay below END_PAYLOAD, which it copies: globals in one source file are initialised from
// top to bottom.
const Message END_MESSAGE {3, 4, END_PAYLOAD};

Outcome messages(std::vector<Message> list) { return {std::move(list), ""}; }
// Expects the error with no message before it. When complete chunks come first, use failureAfter,
// since the comparison covers the message list too.
Outcome failure(const std::string& text) { return {{}, text}; }
Outcome failureAfter(std::vector<Message> list, const std::string& text) {
    return {std::move(list), text};
}

struct ReaderCase {
    const char* name;
    std::string bytes;  // everything the server sends; then it ends the stream
    Outcome expected;
};

const std::vector<ReaderCase>& readerCases() {
    // Built on the first call, when the global strings it joins are already initialised, then
    // shared by all deliveries.
    static const std::vector<ReaderCase> cases = {
        // -- status line --
        {"200 with reason and header fields",
         "HTTP/1.1 200 OK\r\nContent-Type: application/quorix-proto\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             chunk(message(3, END_PAYLOAD)) + LAST_CHUNK,
         messages({END_MESSAGE})},
        {"200 without reason", "HTTP/1.1 200\r\n\r\n" + LAST_CHUNK, messages({})},
        {"code 0200 is 200", "HTTP/1.1 0200 OK\r\n\r\n" + LAST_CHUNK, messages({})},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n" + LAST_CHUNK,
         failure("Server returned HTTP 404")},
        {"empty code between two spaces", "HTTP/1.1  200 OK\r\n\r\n" + LAST_CHUNK,
         failure("Server returned HTTP 0")},
        {"code longer than any integer", "HTTP/1.1 000123456789012345678901234 X\r\n\r\n",
         failure("Server returned HTTP 123456789012345678901234")},
        {"non-digit in code", "HTTP/1.1 2O0 OK\r\n\r\n" + LAST_CHUNK,
         failure("Malformed HTTP status code")},
        {"status line without a space", "HTTP/1.1\r\nServer: x\r\n\r\n" + LAST_CHUNK,
         failure("Malformed HTTP response status line")},
        {"blank line at offset 0", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         failure("Malformed HTTP response status line")},
        {"empty status line before a header", "\r\nHTTP/1.1 200 OK\r\n\r\n" + LAST_CHUNK,
         failure("Malformed HTTP response status line")},

        // -- head size and end of stream in the head --
        {"head of exactly 1024 bytes",
         headOfSize(1024) + chunk(message(3, END_PAYLOAD)) + LAST_CHUNK,
         messages({END_MESSAGE})},
        {"head of 1025 bytes", headOfSize(1025) + LAST_CHUNK,
         failure("HTTP response headers exceed scratch capacity")},
        {"closed during the head", "HTTP/1.1 200 OK\r\nTransfer-",
         failure("Connection closed during HTTP read")},
        {"closed after three bytes", "HTT", failure("Connection closed during HTTP read")},

        // -- size lines --
        {"size line upper case", OK_HEAD + "0000001A\r\n" + message(1, pattern(21)) + "\r\n" +
                                     LAST_CHUNK,
         messages({{1, 21, pattern(21)}})},
        {"size line lower case", OK_HEAD + "0000001a\r\n" + message(1, pattern(21)) + "\r\n" +
                                     LAST_CHUNK,
         messages({{1, 21, pattern(21)}})},
        {"invalid digit", OK_HEAD + "0000001G\r\n" + message(1, pattern(21)) + "\r\n",
         failure("Invalid character in chunk size line")},
        {"CR LF checked before the digits", OK_HEAD + "zzzzzzzzXY" + message(1, pattern(21)),
         failure("Malformed chunk size line: expected CRLF after hex digits")},
        {"variable-width size line", OK_HEAD + "1a\r\n" + message(1, pattern(21)) + "\r\n",
         failure("Malformed chunk size line: expected CRLF after hex digits")},
        {"nine-digit size line", OK_HEAD + "00000001a\r\n" + message(1, pattern(21)) + "\r\n",
         failure("Malformed chunk size line: expected CRLF after hex digits")},

        // -- chunk bodies --
        {"several messages", OK_HEAD + chunk(message(0, pattern(30))) +
                                 chunk(message(1, pattern(100))) + chunk(message(2, "")) +
                                 chunk(message(3, END_PAYLOAD)) + LAST_CHUNK,
         messages({{0, 30, pattern(30)}, {1, 100, pattern(100)}, {2, 0, ""}, END_MESSAGE})},
        {"size 5: header only", OK_HEAD + "00000005\r\n" + header(2, 0) + "\r\n" + LAST_CHUNK,
         messages({{2, 0, ""}})},
        {"size 4", OK_HEAD + "00000004\r\n" + header(2, 0).substr(0, 4) + "\r\n" + LAST_CHUNK,
         failure("Internal Error: The assertion 'chunkSize >= ProtoHeader::wireSize()' failed "
                 "at net/quorix_proto_client/QuorixClient:376\nChunk smaller than ProtoHeader\n")},
        {"payload of exactly the in-buffer capacity",
         OK_HEAD + chunk(message(1, pattern(kInBufCapacity))) + LAST_CHUNK,
         messages({{1, kInBufCapacity, pattern(kInBufCapacity)}})},
        {"payload one byte over the in-buffer capacity",
         OK_HEAD + chunk(message(1, pattern(kInBufCapacity + 1))) + LAST_CHUNK,
         failure("Server proto payload exceeds client inbuf capacity")},
        // The chunk size frames the message; the header is handed on as it came.
        {"header length disagrees with the chunk",
         OK_HEAD + "00000009\r\n" + header(7, 10) + "abcd\r\n" + LAST_CHUNK,
         messages({{7, 10, "abcd"}})},

        // -- chunk terminators --
        {"trailer field instead of the final CR LF",
         OK_HEAD + chunk(message(3, END_PAYLOAD)) + "00000000\r\nX-Trailer: 1\r\n\r\n",
         failureAfter({END_MESSAGE}, "Expected CRLF between chunks")},
        {"chunk data not followed by CR LF",
         OK_HEAD + "00000009\r\n" + message(3, END_PAYLOAD) + LAST_CHUNK,
         failure("Expected CRLF between chunks")},

        // -- end of stream inside the body --
        {"closed right after the head", OK_HEAD, failure("Connection closed mid-response")},
        {"closed inside a size line", OK_HEAD + "0000", failure("Connection closed mid-response")},
        {"closed inside a message header", OK_HEAD + "00000009\r\n\x03\x04",
         failure("Connection closed mid-chunk")},
        {"closed inside a payload", OK_HEAD + "00000009\r\n" + message(3, END_PAYLOAD).substr(0, 7),
         failure("Connection closed mid-chunk")},
        {"closed before the CR LF after a chunk", OK_HEAD + "00000009\r\n" + message(3, END_PAYLOAD),
         failure("Connection closed mid-response")},
        {"closed before the last chunk", OK_HEAD + chunk(message(3, END_PAYLOAD)),
         failureAfter({END_MESSAGE}, "Connection closed mid-response")},
        {"closed before the CR LF of the last chunk",
         OK_HEAD + chunk(message(3, END_PAYLOAD)) + "00000000\r\n",
         failureAfter({END_MESSAGE}, "Connection closed mid-response")},
    };
    return cases;
}

struct Delivery {
    const char* name;
    size_t maxBytesPerRead;
    bool interruptEveryRead;
};

// The expected outcome of a case is the same in all three rows: how the bytes are split or
// interrupted must not change the messages or the error text.
const Delivery deliveries[] = {
    {"at once", 0, false},
    {"one byte per read", 1, false},
    {"one byte per read, each read interrupted first", 1, true},
};

TEST(HttpResponseReader, EveryCaseFedAtOnceByteByByteAndCutAtEveryOffset) {
    for (const ReaderCase& readerCase : readerCases()) {
        SCOPED_TRACE(readerCase.name);
        QuorixProtoInBuf inBuf(kInBufCapacity);
        HttpResponseReader reader(&inBuf);
        FedBytes atOnce(readerCase.bytes);
        EXPECT_EQ(readResponse(reader, atOnce, inBuf), readerCase.expected) << "at once";
        FedBytes byteByByte(readerCase.bytes, 1);
        EXPECT_EQ(readResponse(reader, byteByByte, inBuf), readerCase.expected) << "byte by byte";
        for (size_t cut = 1; cut < readerCase.bytes.size(); ++cut) {
            FedBytes cutOnce(readerCase.bytes, 0, cut);
            ASSERT_EQ(readResponse(reader, cutOnce, inBuf), readerCase.expected) << "cut at " << cut;
        }
    }
}

// The count of received bytes (a query's progress and its span read it) grows by exactly the
// bytes handed to the reader, however they arrive, also when a case fails part-way.
TEST(HttpResponseReader, CountsEveryByteItReceives) {
    for (const ReaderCase& readerCase : readerCases()) {
        SCOPED_TRACE(readerCase.name);
        QuorixProtoInBuf inBuf(kInBufCapacity);
        HttpResponseReader reader(&inBuf);
        const size_t size = readerCase.bytes.size();
        for (size_t cut = 0; cut < size; ++cut) {
            for (const size_t perRead : {size_t {0}, size_t {1}}) {
                FedBytes fed(readerCase.bytes, perRead, cut);
                const uint64_t before = reader.bytesReceived();
                readResponse(reader, fed, inBuf);
                ASSERT_EQ(reader.bytesReceived() - before, size - fed.left())
                    << "first read " << cut << ", per read " << perRead;
                if (readerCase.expected.error.empty()) {
                    ASSERT_EQ(fed.left(), 0U);
                }
            }
        }
    }
}

TEST(HttpResponseReader, EveryCaseUnderEveryDeliveryOverASocket) {
    for (const Delivery& delivery : deliveries) {
        for (const ReaderCase& readerCase : readerCases()) {
            SCOPED_TRACE(std::string(delivery.name) + " / " + readerCase.name);
            LoopbackConnection connection(kInBufCapacity);
            connection.peerWrite(readerCase.bytes);
            connection.peerEndOfStream();
            read_shim::reset(Access::socket(*connection.client), delivery.maxBytesPerRead,
                             delivery.interruptEveryRead);
            EXPECT_EQ(readResponse(*connection.client), readerCase.expected);
            read_shim::reset(-1);
        }
    }
}

// The head, the first size line and a header-only message arrive in one read, which ends right
// after the message header: the chunk is completed from the read-ahead alone.
TEST(HttpResponseReader, MessageThatArrivedWithTheHeadNeedsNoFurtherRead) {
    LoopbackConnection connection(kInBufCapacity);
    QuorixClient& client = *connection.client;
    connection.peerWrite("HTTP/1.1 200 OK\r\n\r\n00000005\r\n" + header(2, 0));
    read_shim::reset(Access::socket(client));

    HttpResponseReader& reader = Access::reader(client);
    ResponseBytes& bytes = Access::connection(client);

    net::proto::receiveResponseHead(reader, bytes);
    ASSERT_EQ(read_shim::reads, 1u) << "the bytes were written with one send";
    ProtoHeader received {};
    // The message is complete before its CR LF, which a read must bring.
    ASSERT_EQ(reader.next(&received), Step::NeedBytes);
    EXPECT_EQ(reader.phase(), HttpResponseReader::Phase::Line);
    EXPECT_EQ(read_shim::reads, 1u);
    EXPECT_EQ(Access::inBuf(client).size(), 0u);

    connection.peerWrite("\r\n" + LAST_CHUNK);
    ASSERT_EQ(net::proto::feedReader(reader, bytes, &received), Step::Message);
    EXPECT_EQ(static_cast<int>(received.type), 2);
    EXPECT_EQ(received.dataLen, 0u);
    EXPECT_EQ(net::proto::feedReader(reader, bytes, &received), Step::LastChunk);
    read_shim::reset(-1);
}

// One connection carries several responses; each starts with an empty read-ahead.
TEST(HttpResponseReader, ConsecutiveResponsesOnOneConnection) {
    LoopbackConnection connection(kInBufCapacity);
    QuorixClient& client = *connection.client;
    connection.peerWrite(OK_HEAD + chunk(message(1, pattern(40))) + LAST_CHUNK);
    EXPECT_EQ(readResponse(client), messages({{1, 40, pattern(40)}}));
    // Written after the first response was read to its end. The second one can only succeed if the
    // first left nothing behind, including its final CR LF.
    connection.peerWrite("HTTP/1.1 200 OK\r\n\r\n" + chunk(message(3, END_PAYLOAD)) + LAST_CHUNK);
    EXPECT_EQ(readResponse(client), messages({END_MESSAGE}));
}

TEST(HttpResponseReader, DisconnectEmptiesTheReceiveState) {
    LoopbackConnection connection(kInBufCapacity);
    QuorixClient& client = *connection.client;
    connection.peerWrite(OK_HEAD + chunk(message(1, pattern(40))) + chunk(message(2, "")));
    HttpResponseReader& reader = Access::reader(client);
    net::proto::receiveResponseHead(reader, Access::connection(client));
    ProtoHeader received {};
    ASSERT_EQ(net::proto::feedReader(reader, Access::connection(client), &received),
              Step::Message);
    ASSERT_EQ(Access::inBuf(client).size(), 40u);
    ASSERT_TRUE(reader.holdsUnreadBytes());

    client.disconnect();
    EXPECT_EQ(Access::inBuf(client).size(), 0u);
    EXPECT_EQ(Access::inBuf(client).readPos(), 0u);
    EXPECT_FALSE(reader.holdsUnreadBytes());
    EXPECT_EQ(reader.phase(), HttpResponseReader::Phase::Head);
}

// Runs one read step and returns its error text. The fallback text matches no expected message, so
// a step that does not throw fails the comparison.
template <typename Read>
std::string readError(Read read) {
    try {
        read();
    } catch (const QuorixException& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(HttpResponseReaderFailure, ReadErrorsCarryTheSystemText) {
    // The client was never connected: each read of its reader fails on the descriptor, with
    // the text of the part of the response it was reading.
    const std::string badDescriptor = std::strerror(EBADF);
    const struct {
        std::string bytesBefore;  // fed to the reader without a socket first
        std::string expected;
    } cases[] = {
        {"", "Failed to read HTTP response: " + badDescriptor},
        {OK_HEAD, "Failed to read response body: " + badDescriptor},
        {OK_HEAD + "0000", "Failed to read response body: " + badDescriptor},
        {OK_HEAD + "00000009\r\n", "readv failed: " + badDescriptor},
        {OK_HEAD + "00000009\r\n" + header(3, 4) + "ab", "readv failed: " + badDescriptor},
        {OK_HEAD + chunk(message(3, END_PAYLOAD)).substr(0, 24),
         "Failed to read response body: " + badDescriptor},
    };
    for (const auto& readCase : cases) {
        SCOPED_TRACE(readCase.bytesBefore);
        QuorixClient client("127.0.0.1", "1", nullptr, kInBufCapacity);
        HttpResponseReader& reader = Access::reader(client);
        reader.startResponse();
        give(reader, readCase.bytesBefore);
        ProtoHeader received {};
        EXPECT_EQ(readError([&] {
                      net::proto::feedReader(reader, Access::connection(client), &received);
                  }),
                  readCase.expected);
    }
}

// A refusal carries the value of the head's Retry-After field, which says when the query may be
// sent again: the first such field, whatever its case, without the blanks around it.
TEST(HttpResponseReaderFailure, RefusalCarriesRetryAfter) {
    struct RetryAfterCase {
        const char* name;
        std::string head;
        std::optional<std::string> retryAfter;
    };
    const std::vector<RetryAfterCase> cases = {
        {"seconds", "HTTP/1.1 503 Busy\r\nRetry-After: 120\r\n\r\n", "120"},
        {"an HTTP date, after another field",
         "HTTP/1.1 429 Slow\r\nX-A: 1\r\nretry-after:\tSat, 02 Jan 2027 22:00:30 GMT \r\n\r\n",
         "Sat, 02 Jan 2027 22:00:30 GMT"},
        {"the first of two", "HTTP/1.1 503\r\nRETRY-AFTER: 1\r\nRetry-After: 2\r\n\r\n", "1"},
        {"empty", "HTTP/1.1 503 Busy\r\nRetry-After:\r\n\r\n", ""},
        {"none", "HTTP/1.1 503 Busy\r\nX-Retry-After: 5\r\n\r\n", std::nullopt},
        {"a field that only starts alike", "HTTP/1.1 503\r\nRetry-After-X: 5\r\n\r\n",
         std::nullopt},
        {"no fields", "HTTP/1.1 503 Busy\r\n\r\n", std::nullopt},
    };
    for (const RetryAfterCase& retryCase : cases) {
        SCOPED_TRACE(retryCase.name);
        QuorixProtoInBuf inBuf(kInBufCapacity);
        HttpResponseReader reader(&inBuf);
        FedBytes bytes(retryCase.head, 1);
        try {
            net::proto::receiveResponseHead(reader, bytes);
            ADD_FAILURE() << "the head was not refused";
        } catch (const HttpStatusException& e) {
            EXPECT_EQ(e.retryAfter(), retryCase.retryAfter);
        }
    }
}

TEST(HttpResponseReaderFailure, FullScratchAreaIsRefused) {
    QuorixProtoInBuf inBuf(kInBufCapacity);
    HttpResponseReader reader(&inBuf, 2);  // too small for any head
    EXPECT_TRUE(give(reader, "HT").empty());
    ProtoHeader received {};
    ASSERT_EQ(reader.next(&received), Step::NeedBytes);
    EXPECT_EQ(readError([&] { reader.wanted(); }), "HTTP scratch buffer full");
}

// What the reader tells between the bytes it is fed: the head once, a message once its CR LF
// arrived, the last chunk once its CR LF arrived; and nothing more after the last chunk.
TEST(HttpResponseReader, StepsAsTheBytesArrive) {
    QuorixProtoInBuf inBuf(kInBufCapacity);
    HttpResponseReader reader(&inBuf);
    const std::string body = chunk(message(1, pattern(40)));
    EXPECT_TRUE(give(reader, OK_HEAD.substr(0, 10)).empty());
    EXPECT_EQ(give(reader, OK_HEAD.substr(10)), std::vector<Step>({Step::HeadRead}));
    EXPECT_TRUE(give(reader, body.substr(0, body.size() - 1)).empty());
    EXPECT_EQ(reader.phase(), HttpResponseReader::Phase::Line);
    EXPECT_EQ(give(reader, body.substr(body.size() - 1)), std::vector<Step>({Step::Message}));
    EXPECT_EQ(inBuf.size(), 40u);
    EXPECT_TRUE(give(reader, LAST_CHUNK.substr(0, 11)).empty());
    EXPECT_EQ(give(reader, LAST_CHUNK.substr(11) + "more"), std::vector<Step>({Step::LastChunk}));
    EXPECT_FALSE(reader.holdsUnreadBytes()) << "bytes behind the head's read-ahead are not taken";
    ProtoHeader received {};
    EXPECT_EQ(reader.next(&received), Step::LastChunk);
}

}  // namespace
