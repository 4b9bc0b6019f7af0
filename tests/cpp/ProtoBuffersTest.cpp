// The protocol in-buffer (bounds-checked reads of one payload) and out-buffer (staging with a
// flush callback and its exact flush rules).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/QuorixException.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_common/QuorixProtoOutBuf.h"

namespace {

using net::proto::ColumnWireHeader;
using net::proto::MessageTypes;
using net::proto::ProtoHeader;
using net::proto::QuorixProtoInBuf;
using net::proto::QuorixProtoOutBuf;

// The tests compare whole messages, so a change to the text thrown by the in-buffer's bounds check
// has to be repeated here.
const std::string READ_PAST_END = "QuorixProtoInBuf: read past end of received data";

// Turns the outcome of an action into text, so that one EXPECT_EQ checks both that it threw and
// what it said. An action that finishes normally gives "<no error>", which then shows up in the
// failed comparison. Exceptions not derived from QuorixException pass through to the test
// framework.
template <typename Action>
std::string errorText(Action action) {
    try {
        action();
    } catch (const QuorixException& e) {
        return e.what();
    }
    return "<no error>";
}

// -- in-buffer ---------------------------------------------------------------------------------

// An in-buffer of capacity 32 holding `payload` as the receiver would leave it.
struct Received {
    // The payload may hold at most 32 bytes, because copy() writes straight into the storage with
    // no check against the capacity. Writing through data() does not tell the buffer how much
    // arrived; setSize() does that.
    explicit Received(const std::string& payload) : in(32) {
        in.clear();
        payload.copy(in.data(), payload.size());
        in.setSize(payload.size());
    }
    QuorixProtoInBuf in;
};

TEST(QuorixProtoInBuf, StartsEmptyWithZeroedStorage) {
    QuorixProtoInBuf in(8);
    EXPECT_EQ(in.capacity(), 8u);
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.remaining(), 0u);
    // With size 0 no read can reach the storage, so the zeroing is checked through data() over the
    // full capacity.
    EXPECT_EQ(std::string(in.data(), 8), std::string(8, '\0'));
}

TEST(QuorixProtoInBuf, ProtoHeaderThenNothingLeft) {
    // The explicit length is needed because the bytes contain zeros, where construction from a
    // plain C string would stop. The first byte is the type, and 10 00 00 00 is the little-endian
    // length 16.
    Received r(std::string("\x01\x10\x00\x00\x00", 5));
    ProtoHeader header {};
    r.in.readHeader(&header);
    EXPECT_EQ(header.type, MessageTypes::CHUNK_DATA);
    EXPECT_EQ(header.dataLen, 16u);
    EXPECT_EQ(r.in.readPos(), 5u);

    // The 'x' is a marker: it must survive both the refused read and the zero-length read.
    char byte = 'x';
    EXPECT_EQ(errorText([&] { r.in.readData(&byte, 1); }), READ_PAST_END);
    EXPECT_EQ(r.in.readPos(), 5u);
    r.in.readData(&byte, 0);  // nothing to read at the end is fine
    EXPECT_EQ(byte, 'x');
}

TEST(QuorixProtoInBuf, ColumnWireHeaderFieldsInOrder) {
    // The literal is split before "abcde" because a hex escape swallows every hex digit that
    // follows it. The header takes 4 + 4 + 1 = 9 bytes and the name 5, which makes 14. Four
    // different bytes in the value type make a wrong byte order visible.
    Received r(std::string("\x05\x00\x00\x00\x04\x03\x02\x01\x07" "abcde", 14));
    ColumnWireHeader header {};
    r.in.readHeader(&header);
    EXPECT_EQ(header.nameLen, 5u);
    EXPECT_EQ(header.valueType, 0x01020304u);
    EXPECT_EQ(header.colKind, 7u);
    EXPECT_EQ(r.in.readPos(), 9u);

    // In-place access: the name is taken straight out of the buffer.
    r.in.ensureReadable(header.nameLen);
    // Taking the name through current() does not move the cursor, so the skip() afterwards is what
    // consumes it. The ensureReadable() call comes first because a raw pointer carries no bounds
    // of its own.
    EXPECT_EQ(std::string(r.in.current(), header.nameLen), "abcde");
    r.in.skip(header.nameLen);
    EXPECT_EQ(r.in.remaining(), 0u);
}

TEST(QuorixProtoInBuf, ShortReadsFailWithoutMovingTheCursor) {
    Received r(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 10));
    char two[2];
    r.in.readData(two, 2);  // 8 bytes left
    ColumnWireHeader columnHeader {};
    // The column header needs 9 bytes and only 8 are left, so nothing may be consumed and the
    // cursor stays at 2.
    EXPECT_EQ(errorText([&] { r.in.readHeader(&columnHeader); }), READ_PAST_END);
    EXPECT_EQ(r.in.readPos(), 2u);

    char rest[8];
    EXPECT_EQ(errorText([&] { r.in.readData(rest, 9); }), READ_PAST_END);
    // A length near the top of size_t must not wrap around the bounds check.
    EXPECT_EQ(errorText([&] { r.in.ensureReadable(SIZE_MAX); }), READ_PAST_END);
    // The cursor is at 2, so a check that added position and length would wrap to 0 here, and to 1
    // for SIZE_MAX. Both would look smaller than the size of 10.
    EXPECT_EQ(errorText([&] { r.in.ensureReadable(SIZE_MAX - 1); }), READ_PAST_END);
    r.in.readData(rest, 8);
    EXPECT_EQ(std::string(rest, 8), std::string("\x03\x04\x05\x06\x07\x08\x09\x0A", 8));
    EXPECT_EQ(r.in.remaining(), 0u);
}

TEST(QuorixProtoInBuf, ClearForgetsThePayloadButKeepsTheBytes) {
    Received r("abc");
    char one;
    // One byte is read first so that clear() has a position other than 0 to reset.
    r.in.readData(&one, 1);
    r.in.clear();
    EXPECT_EQ(r.in.size(), 0u);
    EXPECT_EQ(r.in.readPos(), 0u);
    EXPECT_EQ(std::string(r.in.data(), 3), "abc");
}

TEST(QuorixProtoInBuf, MisuseIsAnInternalError) {
    Received r("abc");
    // Skipping 4 bytes of a 3-byte payload, or declaring 33 bytes in a capacity of 32, throws
    // FatalException and leaves position and size as they were.
    EXPECT_THROW(r.in.skip(4), FatalException);
    EXPECT_EQ(r.in.readPos(), 0u);
    EXPECT_THROW(r.in.setSize(33), FatalException);
    EXPECT_EQ(r.in.size(), 3u);
}

// -- out-buffer --------------------------------------------------------------------------------

// A capacity-16 out-buffer that already holds `held` bytes ('h'), with a callback that records
// what each flush found staged and then empties the buffer.
struct Staging {
    // Keep `held` below 16: a full buffer would flush during construction and leave an entry in
    // `flushes` before the test begins. The callback captures `this`, so a Staging has to stay
    // where it was built; a copy's callback would still refer to the original.
    explicit Staging(size_t held) : out(16) {
        out.setOnBufferFullCallBack([this] {
            // Recording comes before clear(), which would otherwise leave nothing to record.
            flushes.emplace_back(out.data(), out.size());
            out.clear();
        });
        out.copyVarLenData(std::string(held, 'h').data(), held);
    }
    std::string staged() const { return {out.data(), out.size()}; }

    QuorixProtoOutBuf out;
    std::vector<std::string> flushes;
};

// The letters cycle, so each position shows in the content and a lost, repeated or misplaced piece
// changes the string. For example, bytes(40) runs a to z and then a to n, and its last 8 bytes are
// "ghijklmn".
std::string bytes(size_t n, char first = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(first + i % 26);
    }
    return s;
}

// The headers and their expected bytes below must be changed together. The length 0x0302 is staged
// as 02 03 00 00, low byte first, after the type byte 01.
const ProtoHeader PROTO_HEADER {MessageTypes::CHUNK_DATA, 0x0302};
const std::string PROTO_HEADER_BYTES("\x01\x02\x03\x00\x00", 5);
const ColumnWireHeader COLUMN_HEADER {5, 0x0A0B, 3};
const std::string COLUMN_HEADER_BYTES("\x05\x00\x00\x00\x0B\x0A\x00\x00\x03", 9);

struct FlushCase {
    const char* name;
    size_t held;
    std::function<void(QuorixProtoOutBuf&)> write;
    std::vector<std::string> flushes;  // what each callback call found staged
    std::string stagedAfter;
};

// Variable-length data is split and flushes the moment the buffer is full, even when the data ends
// there. Headers and fixed-length data are not split: they flush beforehand if they do not fit,
// and an exact fit stays staged. So a 5-byte header with 12 held (17 > 16) flushes first, while
// with 11 held it fills the buffer without a flush.
TEST(QuorixProtoOutBuf, FlushRules) {
    const std::string forty = bytes(40);
    const std::string sixteen = bytes(16);
    const std::string fifteen = bytes(15);
    // The lambdas refer to the strings above by reference, so this table must not outlive them.
    const FlushCase cases[] = {
        {"variable 40 bytes: flush when full, twice", 0,
         [&](auto& out) { out.copyVarLenData(forty.data(), 40); },
         {forty.substr(0, 16), forty.substr(16, 16)}, forty.substr(32)},
        {"variable 16 bytes: flush as the data ends", 0,
         [&](auto& out) { out.copyVarLenData(sixteen.data(), 16); }, {sixteen}, ""},
        {"variable data tops up a partly filled buffer", 12,
         [&](auto& out) { out.copyVarLenData(forty.data(), 10); },
         {std::string(12, 'h') + forty.substr(0, 4)}, forty.substr(4, 6)},
        {"one byte fills and flushes; 0 bytes then do nothing", 15,
         [&](auto& out) {
             out.copyVarLenData("x", 1);
             out.copyVarLenData(nullptr, 0);
         },
         {std::string(15, 'h') + "x"}, ""},
        {"proto header with 12 held: flush first", 12,
         [&](auto& out) { out.copyHeader(&PROTO_HEADER); }, {std::string(12, 'h')},
         PROTO_HEADER_BYTES},
        {"proto header with 11 held: fits, fills, no flush", 11,
         [&](auto& out) { out.copyHeader(&PROTO_HEADER); }, {},
         std::string(11, 'h') + PROTO_HEADER_BYTES},
        {"column header with 8 held: flush first", 8,
         [&](auto& out) { out.copyHeader(&COLUMN_HEADER); }, {std::string(8, 'h')},
         COLUMN_HEADER_BYTES},
        {"column header with 7 held: fits", 7, [&](auto& out) { out.copyHeader(&COLUMN_HEADER); },
         {}, std::string(7, 'h') + COLUMN_HEADER_BYTES},
        {"fixed 15 bytes into an empty buffer", 0,
         [&](auto& out) { out.copyFixedLenData(fifteen.data(), 15); }, {}, fifteen},
        {"fixed 15 bytes with 1 held: fits exactly", 1,
         [&](auto& out) { out.copyFixedLenData(fifteen.data(), 15); }, {}, "h" + fifteen},
        {"fixed 15 bytes with 2 held: flush first, never split", 2,
         [&](auto& out) { out.copyFixedLenData(fifteen.data(), 15); }, {"hh"}, fifteen},
        {"check for 5 free with 12 held: flush, write nothing", 12,
         [&](auto& out) { out.checkRemainingAndFlush(5); }, {std::string(12, 'h')}, ""},
        {"check for 5 free with 11 held: nothing", 11,
         [&](auto& out) { out.checkRemainingAndFlush(5); }, {}, std::string(11, 'h')},
    };
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.name);
        Staging staging(c.held);
        c.write(staging.out);
        EXPECT_EQ(staging.flushes, c.flushes);
        EXPECT_EQ(staging.staged(), c.stagedAfter);
    }
}

struct RefusedCase {
    const char* name;
    size_t held;
    bool callbackSet;
    std::function<void(QuorixProtoOutBuf&)> write;
    // The text includes the position of the check in its source, so moving that check within
    // QuorixProtoOutBuf changes what is expected here.
    std::string assertion;  // condition, line and message of the failed check
    size_t sizeAfter;
};

TEST(QuorixProtoOutBuf, RefusedWritesLeaveTheBufferAlone) {
    const std::string seventeen = bytes(17);
    const std::string noCallback =
        "'false' failed at net/quorix_proto_common/QuorixProtoOutBuf:24\n"
        "QuorixProtoOutBuf: onBufferFull triggered but no callback was configured\n";
    // Fixed-length data must be strictly smaller than the capacity, so 16 bytes are refused
    // although the buffer is empty. Without a callback, 17 variable bytes leave 16 staged, while a
    // header that does not fit leaves the 12 held bytes untouched.
    const RefusedCase cases[] = {
        {"fixed 16 bytes into an empty capacity-16 buffer", 0, true,
         [&](auto& out) { out.copyFixedLenData(seventeen.data(), 16); },
         "'len < _data.size()' failed at net/quorix_proto_common/QuorixProtoOutBuf:71\n"
         "Sending Fixed length data that is more than buffer size\n",
         0},
        // Variable-length data fills the buffer before it needs the callback.
        {"variable data past the capacity, no callback set", 0, false,
         [&](auto& out) { out.copyVarLenData(seventeen.data(), 17); }, noCallback, 16},
        {"header that does not fit, no callback set", 12, false,
         [&](auto& out) { out.copyHeader(&PROTO_HEADER); }, noCallback, 12},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        QuorixProtoOutBuf out(16);
        int flushes = 0;
        if (c.callbackSet) {
            out.setOnBufferFullCallBack([&] {
                ++flushes;
                out.clear();
            });
        }
        out.copyVarLenData(std::string(c.held, 'h').data(), c.held);
        EXPECT_EQ(errorText([&] { c.write(out); }),
                  "Internal Error: The assertion " + c.assertion);
        // For the oversized fixed-length write this shows that the length is checked before any
        // flush is attempted.
        EXPECT_EQ(flushes, 0);
        EXPECT_EQ(out.size(), c.sizeAfter);
    }
}

TEST(QuorixProtoOutBuf, EmptyCallbackIsRefusedAndThePreviousKept) {
    QuorixProtoOutBuf out(16);
    int flushes = 0;
    out.setOnBufferFullCallBack([&] {
        ++flushes;
        out.clear();
    });
    EXPECT_EQ(errorText([&] { out.setOnBufferFullCallBack(nullptr); }),
              "Internal Error: The assertion 'callBack' failed at "
              "net/quorix_proto_common/QuorixProtoOutBuf:19\n"
              "QuorixProtoOutBuf callback must be non-empty\n");
    // Sixteen bytes fill the buffer exactly and trigger one flush, which proves that the first
    // callback is still installed.
    out.copyVarLenData(bytes(16).data(), 16);
    EXPECT_EQ(flushes, 1);
}

// A callback that does not make room is caught before anything is written past the capacity,
// and so is a capacity too small for a header.
TEST(QuorixProtoOutBuf, CallbackThatLeavesNoRoomIsAnInternalError) {
    // The callback frees nothing: 16 of the 20 bytes are staged, and the remaining 4 must not be
    // written.
    QuorixProtoOutBuf stuck(16);
    stuck.setOnBufferFullCallBack([] {});
    EXPECT_THROW(stuck.copyVarLenData(bytes(20).data(), 20), FatalException);
    EXPECT_EQ(stuck.size(), 16u);

    // Even when emptied, 4 bytes cannot hold the 5-byte header, so flushing does not help and
    // nothing is staged.
    QuorixProtoOutBuf tiny(4);
    tiny.setOnBufferFullCallBack([&] { tiny.clear(); });
    EXPECT_THROW(tiny.copyHeader(&PROTO_HEADER), FatalException);
    EXPECT_EQ(tiny.size(), 0u);
}

}  // namespace
