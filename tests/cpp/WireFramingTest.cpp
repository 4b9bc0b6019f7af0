// Message header encoding and decoding, message types and the two framing routines. Expected
// bytes are written out by hand from the wire layout: type byte, then the little-endian length.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <string>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoOutBuf.h"

namespace {

using net::proto::MAX_WIRE_SIZE;
using net::proto::MessageTypes;
using net::proto::ProtoHeader;
using net::proto::QuorixProtoOutBuf;

// Runs the action and returns the text of the FatalException it throws. The text is copied into a
// string, so it outlives the exception. If nothing is thrown, the marker text comes back and the
// caller's comparison fails with a readable difference. Any other exception type passes through to
// the test framework.
template <typename Action>
std::string fatalText(Action action) {
    try {
        action();
    } catch (const FatalException& e) {
        return e.what();
    }
    return "<no assertion>";
}

TEST(MessageTypes, CodesOfTheWireTable) {
    EXPECT_EQ(static_cast<int>(MessageTypes::CHUNK_HEADER), 0);
    EXPECT_EQ(static_cast<int>(MessageTypes::CHUNK_DATA), 1);
    EXPECT_EQ(static_cast<int>(MessageTypes::CHUNK_END), 2);
    EXPECT_EQ(static_cast<int>(MessageTypes::END), 3);
    EXPECT_EQ(static_cast<int>(MessageTypes::ERROR), 4);
    EXPECT_EQ(static_cast<int>(MessageTypes::PROTOCOL_ERROR), 5);
    // The type fills one byte of the header, which leaves four of its five bytes for the length;
    // 4294967295 is the largest value those four can hold.
    EXPECT_EQ(sizeof(MessageTypes), 1u);
    EXPECT_EQ(MAX_WIRE_SIZE, 4294967295u);

    for (int code : {0, 1, 5}) {
        EXPECT_TRUE(ProtoHeader::isValidMessageType(static_cast<MessageTypes>(code))) << code;
    }
    // 6 is the first code past PROTOCOL_ERROR. 128 and 255 have the top bit set, so they would
    // turn negative if held in a signed byte and slip under a check of the upper bound alone.
    for (int code : {6, 7, 128, 255}) {
        EXPECT_FALSE(ProtoHeader::isValidMessageType(static_cast<MessageTypes>(code))) << code;
    }
}

TEST(ProtoHeader, DecodesTypeAndLittleEndianLength) {
    struct Case {
        std::string bytes;
        int type;
        uint32_t dataLen;
    };
    // The explicit sizes are needed because a string built from a bare literal ends at its first
    // NUL. Four different length bytes, 04 03 02 01, give 0x01020304, so a swapped order shows; a
    // lone 01 in the last place gives 1 << 24 = 16777216.
    const Case cases[] = {
        {std::string("\x02\x00\x00\x00\x00", 5), 2, 0},
        {std::string("\x01\x10\x00\x00\x00", 5), 1, 16},
        {std::string("\x01\x00\x00\x00\x01", 5), 1, 16777216},
        {std::string("\x03\x04\x03\x02\x01", 5), 3, 0x01020304},
        {std::string("\x07\x00\x00\x00\x00", 5), 7, 0},  // not a message type: taken as it is
        {std::string("\xFF\xFF\xFF\xFF\xFF", 5), 255, 4294967295u},
        {std::string("\x04\x01\x00\x00\x00\x09\x09", 7), 4, 1},  // bytes after the fifth ignored
    };
    EXPECT_EQ(ProtoHeader::wireSize(), 5u);
    for (const Case& c : cases) {
        const ProtoHeader header = ProtoHeader::decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(static_cast<int>(header.type), c.type);
        EXPECT_EQ(header.dataLen, c.dataLen);
    }
}

// One byte short of the header. The expected text includes the assertion's place in its source, so
// moving that assertion changes this string.
TEST(ProtoHeader, FourBytesAreNotAHeader) {
    const char bytes[4] = {1, 0, 0, 0};
    EXPECT_EQ(fatalText([&] { ProtoHeader::decode(bytes, 4); }),
              "Internal Error: The assertion 'len >= wireSize()' failed at "
              "net/quorix_proto_common/QuorixProtoHeaders:16\n"
              "Not enough bytes to decode protocol header\n");
}

// An out-buffer whose flushes are collected, so a framed message can be compared whole.
struct CollectingOutBuf {
    explicit CollectingOutBuf(size_t capacity) : buf(capacity) {
        // The callback captures this, so a copied or moved object would still have its callback
        // write to the old one. The bytes are saved before the clear that makes room for more.
        buf.setOnBufferFullCallBack([this] {
            flushed.append(buf.data(), buf.size());
            ++flushes;
            buf.clear();
        });
    }
    // Bytes still in the buffer have not been through the callback, so they are added after the
    // flushed ones.
    std::string all() const { return flushed + std::string(buf.data(), buf.size()); }

    QuorixProtoOutBuf buf;
    std::string flushed;
    int flushes = 0;
};

TEST(FrameMessage, AppendsHeaderThenPayload) {
    // Each payload byte differs from the others, so a lost, repeated or reordered part shows.
    std::string forty(40, '\0');
    for (size_t i = 0; i < forty.size(); ++i) {
        forty[i] = static_cast<char>('A' + i);
    }
    struct Case {
        MessageTypes type;
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {MessageTypes::CHUNK_END, "", std::string("\x02\x00\x00\x00\x00", 5)},
        {MessageTypes::END, std::string("\x00\x00\x80\x3F", 4),
         std::string("\x03\x04\x00\x00\x00\x00\x00\x80\x3F", 9)},
        {MessageTypes::CHUNK_DATA, forty, std::string("\x01\x28\x00\x00\x00", 5) + forty},
    };
    for (const Case& c : cases) {
        // With room for 16 bytes, the first two messages (5 and 9 bytes) fit, while the third, 5 +
        // 40 = 45 bytes, must be flushed along the way.
        CollectingOutBuf out(16);
        net::proto::frameMessage(c.type, c.payload, &out.buf);
        EXPECT_EQ(out.all(), c.expected);
    }
}

// Payload lengths at the limit, without 4 GiB of memory: the payload is a read-only view of
// untouched anonymous pages, and the flush callback stops the copy at its first call.
TEST(FrameMessage, PayloadLengthLimit) {
    // Widened before the addition, since in 32 bits the sum would wrap to 0. One mapping serves
    // both the longest allowed payload and the one a byte longer.
    const size_t mappedBytes = size_t {MAX_WIRE_SIZE} + 1;
    void* pages = ::mmap(nullptr, mappedBytes, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const char* data = static_cast<const char*>(pages);

    // A type of its own, so the expectation below can't be met by a FatalException: reaching the
    // callback proves that the length was accepted.
    struct StopCopying {};
    QuorixProtoOutBuf out(16);
    std::string firstFlush;
    out.setOnBufferFullCallBack([&] {
        firstFlush.assign(out.data(), out.size());
        throw StopCopying {};
    });
    EXPECT_THROW(net::proto::frameMessage(MessageTypes::CHUNK_DATA,
                                          std::string_view(data, MAX_WIRE_SIZE), &out),
                 StopCopying);
    EXPECT_EQ(firstFlush.substr(0, 5), std::string("\x01\xFF\xFF\xFF\xFF", 5));

    QuorixProtoOutBuf untouched(16);
    EXPECT_EQ(fatalText([&] {
                  net::proto::frameMessage(MessageTypes::CHUNK_DATA,
                                           std::string_view(data, mappedBytes), &untouched);
              }),
              "Internal Error: The assertion 'payload.size() <= MAX_WIRE_SIZE' failed at "
              "net/quorix_proto_common/QuorixProtoHeaders:29\n"
              "Message payload exceeds maximum wire size\n");
    // Still empty, so the length is checked before any header byte is written.
    EXPECT_EQ(untouched.size(), 0u);
    ::munmap(pages, mappedBytes);
}

// This overload writes the header into the caller's array and points the two vectors at that array
// and at the staged bytes, without copying the payload. Both must therefore stay alive and
// unchanged while the vectors are in use.
TEST(FrameMessage, GatherVectorsOverTheStagedPayload) {
    QuorixProtoOutBuf staged(32);
    staged.copyVarLenData("hello world", 11);
    std::array<char, 5> headerBytes {};
    std::array<iovec, 2> iov {};

    for (int call = 0; call < 2; ++call) {  // the staged bytes stay: a second call is the same
        net::proto::frameMessage(MessageTypes::ERROR, headerBytes, &staged, iov);
        EXPECT_EQ(std::string(headerBytes.data(), 5), std::string("\x04\x0B\x00\x00\x00", 5));
        EXPECT_EQ(iov[0].iov_base, headerBytes.data());
        EXPECT_EQ(iov[0].iov_len, 5u);
        EXPECT_EQ(iov[1].iov_base, staged.data());
        EXPECT_EQ(iov[1].iov_len, 11u);
        EXPECT_EQ(staged.size(), 11u);
    }

    // An empty payload still fills in the second vector, with length 0.
    staged.clear();
    net::proto::frameMessage(MessageTypes::CHUNK_END, headerBytes, &staged, iov);
    EXPECT_EQ(std::string(headerBytes.data(), 5), std::string("\x02\x00\x00\x00\x00", 5));
    EXPECT_EQ(iov[1].iov_len, 0u);
}

}  // namespace
