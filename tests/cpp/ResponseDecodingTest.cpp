// The decoding of one response, message by message, as the query driver and the decoder fuzz
// target feed it: which messages deliver a dataframe, what the END and ERROR messages report,
// which messages are refused, and what the end of a dataframe charges and releases.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DecoderWireBuilder.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/ResponseDecoding.h"
#include "storage/columns/ListBuffer.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/memory/LocalMemory.h"

namespace {

using net::proto::MessageTypes;
using net::proto::ProtoHeader;
using net::proto::QueryStatus;
using net::proto::ResponseDecoding;
using wire::u32;
using wire::u64;
using wire::u8;

constexpr auto HEADER = MessageTypes::CHUNK_HEADER;
constexpr auto DATA = MessageTypes::CHUNK_DATA;
constexpr auto DATAFRAME_END = MessageTypes::CHUNK_END;
constexpr auto END = MessageTypes::END;
constexpr auto ERROR = MessageTypes::ERROR;
constexpr auto PROTOCOL_ERROR = MessageTypes::PROTOCOL_ERROR;

const std::string END_PAYLOAD("\x00\x00\x80\x3F", 4);  // 1.0f

struct Message {
    MessageTypes type;
    std::string payload;
    std::optional<uint32_t> dataLen {};  // the header's length, when not the payload's
};

// A uint64 vector column "n" of `rows` rows, all 7.
std::string rowsOfSevens(uint32_t rows) {
    std::string payload = u32(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        payload += u64(7);
    }
    return payload;
}

// The client's storage, living as long as a client.
struct Client {
    db::LocalMemory memory;
    net::proto::QuorixProtoInBuf inBuf {1 << 16};
    net::proto::ChunkedBuffer<float> floats;
    net::proto::ChunkedBuffer<char> chars;
    db::ListBuffer<4096> lists;
};

// What decoding a response's messages delivered: the rows of each dataframe in order, the
// outcome, and the error that ended it, if one did.
struct Decoded {
    std::vector<size_t> rowsDelivered;
    bool failed {false};
    QueryStatus status {QueryStatus::OK};
    std::string errorMessage;
    float time {0.0f};
    std::string error;
};

Decoded decode(const std::vector<Message>& messages, std::optional<uint64_t> limit = {}) {
    Client client;
    Decoded decoded;
    try {
        net::proto::ResultBudget budget(limit);
        ResponseDecoding decoding(
            {&client.memory, &client.inBuf, &client.floats, &client.chars, &client.lists}, budget,
            false);
        for (const Message& message : messages) {
            client.inBuf.clear();
            message.payload.copy(client.inBuf.data(), message.payload.size());
            client.inBuf.setSize(message.payload.size());
            const ProtoHeader header {
                message.type,
                message.dataLen.value_or(static_cast<uint32_t>(message.payload.size()))};
            if (const db::Dataframe* dataframe = decoding.takeMessage(header)) {
                decoded.rowsDelivered.push_back(
                    dataframe->getColumns().empty()
                        ? 0
                        : dataframe->getColumns()[0]->getColumn()->size());
            }
            decoded.failed = decoding.outcome().failed;
            decoded.status = decoding.outcome().status;
            decoded.errorMessage = decoding.outcome().errorMessage;
            decoded.time = decoding.outcome().time;
        }
    } catch (const QuorixException& e) {
        decoded.error = e.what();
    }
    return decoded;
}

const std::string ONE_COLUMN = wire::headerPayload({{0, 0, "n"}});

TEST(ResponseDecoding, DeliversAtEachDataframeEndAndAtAnEndThatFollowsNoDelivery) {
    const struct {
        const char* what;
        std::vector<Message> messages;
        std::vector<size_t> rowsDelivered;
    } cases[] = {
        {"END alone delivers the empty dataframe", {{END, END_PAYLOAD}}, {0}},
        {"END after data but no dataframe end delivers it",
         {{HEADER, ONE_COLUMN}, {DATA, rowsOfSevens(3)}, {END, END_PAYLOAD}},
         {3}},
        {"END after a dataframe end delivers nothing more",
         {{HEADER, ONE_COLUMN}, {DATA, rowsOfSevens(3)}, {DATAFRAME_END, ""}, {END, END_PAYLOAD}},
         {3}},
        {"each dataframe end delivers, the next dataframe starts empty",
         {{HEADER, ONE_COLUMN},
          {DATA, rowsOfSevens(2)},
          {DATAFRAME_END, ""},
          {DATA, rowsOfSevens(1)},
          {DATAFRAME_END, ""},
          {DATAFRAME_END, ""},
          {END, END_PAYLOAD}},
         {2, 1, 0}},
        {"no END: only the dataframe ends deliver",
         {{HEADER, ONE_COLUMN}, {DATA, rowsOfSevens(4)}, {DATAFRAME_END, ""}},
         {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded decoded = decode(c.messages);
        EXPECT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.rowsDelivered, c.rowsDelivered);
    }
}

TEST(ResponseDecoding, EndAndErrorReportTheOutcome) {
    const Decoded ended = decode({{END, END_PAYLOAD}});
    EXPECT_FALSE(ended.failed);
    EXPECT_EQ(ended.time, 1.0f);

    // An ERROR does not end the response: an END may follow, and delivers as ever.
    const Decoded refused = decode({{ERROR, u8(2) + "no such label"}, {END, END_PAYLOAD}});
    EXPECT_EQ(refused.error, "");
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.status, QueryStatus::PARSE_ERROR);
    EXPECT_EQ(refused.errorMessage, "no such label");
    EXPECT_EQ(refused.rowsDelivered, std::vector<size_t>({0}));
}

TEST(ResponseDecoding, MessagesThatMayNotComeAreRefused) {
    const struct {
        const char* what;
        std::vector<Message> messages;
        std::string error;
    } cases[] = {
        {"a message after END", {{END, END_PAYLOAD}, {DATAFRAME_END, ""}},
         "Unexpected proto packet after END/ERROR"},
        {"a header length that is not the payload's", {{DATA, "abc", 4}},
         "Proto header dataLen does not match chunk payload size"},
        {"a message after END whose length is wrong too", {{END, END_PAYLOAD}, {DATA, "abc", 4}},
         "Unexpected proto packet after END/ERROR"},
        {"an unknown type", {{static_cast<MessageTypes>(6), ""}}, "Invalid message type received"},
        {"END without its 4 bytes", {{END, "abc"}}, "Invalid END packet payload size"},
        {"ERROR without its status", {{ERROR, ""}}, "Invalid ERROR packet payload size"},
        {"PROTOCOL_ERROR", {{PROTOCOL_ERROR, "bad\x01 request"}},
         "Protocol error from server: bad\\x01 request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.messages).error, c.error);
    }
}

// A constant column costs 8 bytes for each row of its dataframe, charged as the dataframe is
// handed out: under a limit that holds the rows, the constant beside them does not fit.
TEST(ResponseDecoding, ConstantRowsAreChargedAtTheDataframeEnd) {
    constexpr uint32_t ROWS = 1000;
    // The vector column (8 bytes a row) and what comes with it, but not 8 bytes a row more.
    constexpr uint64_t LIMIT = ROWS * 12;
    const std::vector<Message> vectorOnly = {
        {HEADER, ONE_COLUMN}, {DATA, rowsOfSevens(ROWS)}, {DATAFRAME_END, ""}};
    EXPECT_EQ(decode(vectorOnly, LIMIT).error, "");

    const std::vector<Message> withConstant = {
        {HEADER, wire::headerPayload({{0, 0, "n"}, {1, 2, "c"}})},
        {DATA, rowsOfSevens(ROWS) + u64(5)},
        {DATAFRAME_END, ""}};
    EXPECT_EQ(decode(withConstant).rowsDelivered, std::vector<size_t>({ROWS}));
    EXPECT_EQ(decode(withConstant, LIMIT).error.rfind("Result too large: ", 0), 0u)
        << decode(withConstant, LIMIT).error;
}

}  // namespace
