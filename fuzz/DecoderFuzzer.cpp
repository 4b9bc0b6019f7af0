// Fuzz target: the decoding of one response, fed messages as the query driver feeds them.
//
// An input is a sequence of messages, each written as
//     type (1 byte), payload length L (uint16, little-endian), L payload bytes
// (a length beyond the input's end takes what is left). The type byte is the message type on
// the wire: a dataframe header, data, the end of a dataframe, END, ERROR, PROTOCOL_ERROR, or a
// type the protocol does not know. Each message goes through the ResponseDecoding the query
// driver uses, with its checks, its end-of-dataframe rules and its deliveries (END delivers when
// nothing was delivered before). The memory, the in-buffer and the value arenas live as long as
// the target, as they live as long as a client. Every input is decoded twice: to the
// accumulation of query(), and columnar to the Arrow export of query_arrow; when both succeed,
// the values they delivered must agree (ColumnarAgreement.h). Inputs of odd length decode under
// a small result limit, so that the refusals of a result outgrowing it are explored as well as
// the unlimited paths.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ColumnarAgreement.h"
#include "FuzzHarness.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/ResponseDecoding.h"
#include "storage/columns/ListBuffer.h"

namespace {

using net::proto::ChunkedBuffer;
using net::proto::ProtoHeader;
using net::proto::QuorixProtoInBuf;
using net::proto::ResponseDecoding;

constexpr size_t MAX_PAYLOAD = 0xFFFF;
// The result limit of odd-length inputs: a few messages' worth.
constexpr uint64_t RESULT_LIMIT = 256 * 1024;

// What a client keeps from one query to the next.
struct ClientState {
    db::LocalMemory memory;
    QuorixProtoInBuf inBuf {MAX_PAYLOAD};
    ChunkedBuffer<float> floats;
    ChunkedBuffer<char> chars;
    db::ListBuffer<4096> lists;
};

ClientState& clientState() {
    static ClientState state;
    return state;
}

// Reads the messages of an input one by one.
class MessageReader {
public:
    MessageReader(const uint8_t* data, size_t size) : _at(data), _end(data + size) {}

    // The next message's header and payload (copied into `inBuf`); false at the input's end.
    bool next(ProtoHeader* header, QuorixProtoInBuf* inBuf) {
        if (_end - _at < 3) {
            return false;
        }
        const auto type = static_cast<net::proto::MessageTypes>(_at[0]);
        size_t length = static_cast<size_t>(_at[1]) | static_cast<size_t>(_at[2]) << 8;
        _at += 3;
        length = std::min(length, static_cast<size_t>(_end - _at));
        inBuf->clear();
        std::memcpy(inBuf->data(), _at, length);
        inBuf->setSize(length);
        _at += length;
        *header = ProtoHeader {type, static_cast<uint32_t>(length)};
        return true;
    }

private:
    const uint8_t* _at;
    const uint8_t* _end;
};

std::optional<uint64_t> resultLimitFor(size_t inputSize) {
    return inputSize % 2 == 1 ? std::optional<uint64_t>(RESULT_LIMIT) : std::nullopt;
}

template <typename Result>
constexpr bool COLUMNAR = requires { Result::COLUMNAR; };

// One query's messages through the response decoding of the query driver. Records the values
// of every delivered dataframe in `values` before the result takes it.
template <typename Result>
void decodeQuery(ClientState& client, const uint8_t* data, size_t size, Result& result,
                 fuzzing::QueryValues& values) {
    net::proto::ResultBudget budget(resultLimitFor(size));
    ResponseDecoding decoding(
        {&client.memory, &client.inBuf, &client.floats, &client.chars, &client.lists}, budget,
        false);
    decoding.setColumnarOutput(COLUMNAR<Result>);
    MessageReader reader(data, size);
    ProtoHeader header {};
    while (reader.next(&header, &client.inBuf)) {
        const db::Dataframe* dataframe = decoding.takeMessage(header);
        if (dataframe == nullptr) {
            continue;
        }
        if constexpr (COLUMNAR<Result>) {
            values.push_back(fuzzing::columnarValues(*dataframe, decoding.columnarColumns()));
            result.deliver(dataframe, decoding.columnarColumns());
        } else {
            values.push_back(fuzzing::classicValues(*dataframe));
            result.deliver(dataframe);
        }
    }
}

// Decodes one query's messages the way of `Result`; false when the query failed (a refused
// input: it fails with a message, nothing more).
template <typename Result>
bool decodeOneWay(ClientState& client, const uint8_t* data, size_t size, Result& result,
                  fuzzing::QueryValues& values) {
    try {
        decodeQuery(client, data, size, result, values);
        result.inspect();
        return true;
    } catch (const FatalException& error) {
        fuzzing::requireDocumentedFatal(error);
    } catch (const QuorixException&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClientState& client = clientState();
    // Every input is decoded both ways, as query() and as query_arrow; when both succeed they
    // must have delivered the same values.
    fuzzing::QueryValues classic;
    fuzzing::QueryValues columnar;
    bool classicDone = false;
    bool columnarDone = false;
    {
        fuzzing::ResultAccumulation result(&client.memory);
        classicDone = decodeOneWay(client, data, size, result, classic);
    }
    {
        fuzzing::ArrowAccumulation result;
        columnarDone = decodeOneWay(client, data, size, result, columnar);
    }
    if (classicDone && columnarDone) {
        fuzzing::requireAgreement(classic, columnar);
    }
    // The query calls are over: their columns go back to the pools.
    client.memory.releaseAllColumns();
    return 0;
}
