// Fuzz target: the response path of a query past its request, fed bytes without a socket.
//
// An input is the byte stream a server sends back: the HTTP response head, then the chunks, and
// perhaps more. It goes through the HTTP reader and the response driver the client reads with
// (HttpResponseReader, ResponseDriver), as a connection would hand it over: twice, once as fast
// as the reader asks for it and once one byte per read, so that every input meets a cut at every
// offset. Both readings must end the same way: the same dataframes with the same values, the
// same outcome, or the same error text. Bytes behind the response are the one difference the
// cuts make: those read ahead with the head fail the response at its end, the others stay in the
// socket, where the next query finds them before it sends anything; either way they are refused,
// which is what is compared. Every dataframe the driver delivers is dumped and taken
// by its result as the Python call takes it. The reader, the memory and the buffers live as long
// as the target, as they live as long as a client, so that state left behind by one response
// meets the next one; after a reading the receive state is emptied as disconnect() empties it.
// By their length halved modulo 3, inputs are read as query() reads them, as query_stream reads
// them (the response head first, then Arrow batches one dataframe at a time, the values
// released between them), or as query_arrow reads them (decoded columnar, into the batches of
// one result). Inputs of odd length run under a small result limit, so that the refusals of a
// result outgrowing it are explored as well as the unlimited paths.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ColumnarAgreement.h"
#include "FuzzHarness.h"
#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/ResponseBytes.h"
#include "net/quorix_proto_client/ResponseDriver.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "storage/columns/ListBuffer.h"
#include "storage/dataframe/Dataframe.h"

namespace {

using net::proto::HttpResponseReader;
using net::proto::ResponseDriver;

// As large as the Python client's: one message payload at most this size.
constexpr size_t IN_BUF_CAPACITY = 1048576;
// The result limit of odd-length inputs: a few messages' worth.
constexpr uint64_t RESULT_LIMIT = 256 * 1024;

// What a client keeps from one response to the next.
struct ClientState {
    db::LocalMemory memory;
    net::proto::QuorixProtoInBuf inBuf {IN_BUF_CAPACITY};
    HttpResponseReader reader {&inBuf};
    net::proto::ChunkedBuffer<float> floats;
    net::proto::ChunkedBuffer<char> chars;
    db::ListBuffer<4096> lists;

    net::proto::DecodeTargets targets() {
        return {&memory, &inBuf, &floats, &chars, &lists};
    }
};

ClientState& clientState() {
    static ClientState state;
    return state;
}

// The input as a plain connection hands it over: at most `maxPerRead` bytes a read (0: as many
// as the reader asks for), then the end of the stream.
class FedInput : public net::proto::ResponseBytes {
public:
    FedInput(const uint8_t* data, size_t size, size_t maxPerRead)
        : _left(reinterpret_cast<const char*>(data), size), _maxPerRead(maxPerRead) {}

    ssize_t receive(HttpResponseReader::Phase, std::span<iovec> into) override {
        const size_t cap = _maxPerRead == 0 ? _left.size() : _maxPerRead;
        size_t moved = 0;
        for (const iovec& range : into) {
            const size_t step = std::min({range.iov_len, cap - moved, _left.size()});
            std::memcpy(range.iov_base, _left.data(), step);
            _left.remove_prefix(step);
            moved += step;
        }
        return static_cast<ssize_t>(moved);
    }
    QuorixException receiveFailure(const HttpResponseReader& reader, ssize_t result,
                                   int error) const override {
        return reader.readFailure(result, error, false, "127.0.0.1", "1");
    }
    bool holdsReceivedBytes() const override { return false; }
    // Bytes no read has taken yet.
    bool left() const { return !_left.empty(); }

private:
    std::string_view _left;
    size_t _maxPerRead;
};

// The refusal of bytes behind a response read ahead with its head, and how both refusals of such
// bytes are compared.
constexpr std::string_view AFTER_THE_END =
    "Unexpected data from the server after the end of the response";
constexpr const char* BYTES_BEHIND = "<bytes behind the response>";

// How a query's response is read.
enum class Reading { Query, Stream, Arrow };

// How one reading ended.
struct Ending {
    fuzzing::QueryValues values;  // of every delivered dataframe, in order
    std::string error;            // empty when the response was read to its end
    net::proto::QueryResult outcome;

    bool operator==(const Ending& other) const {
        return values == other.values && error == other.error &&
               outcome.failed == other.outcome.failed &&
               outcome.status == other.outcome.status &&
               outcome.errorMessage == other.outcome.errorMessage &&
               std::memcmp(&outcome.time, &other.outcome.time, sizeof(outcome.time)) == 0;
    }
};

// The dataframes of one response, as the Python call of `reading` takes them.
void readDataframes(ResponseDriver& response, net::proto::ResultBudget& budget, Reading reading,
                    ClientState& client, fuzzing::QueryValues& values) {
    net::proto::ResponseDecoding& decoding = response.decoding();
    const auto charge = [&](uint64_t bytes) { budget.charge(bytes); };
    switch (reading) {
        case Reading::Query: {
            fuzzing::ResultAccumulation result(&client.memory);
            result.setCharge(charge);
            while (const db::Dataframe* dataframe = response.nextDataframe()) {
                values.push_back(fuzzing::classicValues(*dataframe));
                result.deliver(dataframe);
            }
            result.inspect();
            return;
        }
        case Reading::Stream: {
            fuzzing::StreamedArrow result;
            response.readUpToData();
            decoding.setColumnarOutput(true);
            while (const db::Dataframe* dataframe = response.nextDataframe()) {
                values.push_back(fuzzing::columnarValues(*dataframe, decoding.columnarColumns()));
                result.deliver(dataframe, std::move(decoding.columnarColumns()));
            }
            return;
        }
        case Reading::Arrow: {
            fuzzing::ArrowAccumulation result;
            result.setCharge(charge);
            decoding.setColumnarOutput(true);
            while (const db::Dataframe* dataframe = response.nextDataframe()) {
                values.push_back(fuzzing::columnarValues(*dataframe, decoding.columnarColumns()));
                result.deliver(dataframe, decoding.columnarColumns());
            }
            result.inspect();
            return;
        }
    }
}

Ending readOnce(ClientState& client, const uint8_t* data, size_t size, size_t maxPerRead,
                Reading reading) {
    Ending ending;
    FedInput input(data, size, maxPerRead);
    const std::optional<uint64_t> limit =
        size % 2 == 1 ? std::optional<uint64_t>(RESULT_LIMIT) : std::nullopt;
    try {
        net::proto::receiveResponseHead(client.reader, input);
        net::proto::ResultBudget budget(limit);
        ResponseDriver response(client.reader, input, client.targets(), budget,
                                reading == Reading::Stream);
        readDataframes(response, budget, reading, client, ending.values);
        ending.outcome = response.decoding().takeOutcome();
        if (input.left()) {
            ending.error = BYTES_BEHIND;  // the next query refuses them
            ending.outcome = {};
        }
    } catch (const FatalException& error) {
        fuzzing::requireDocumentedFatal(error);
        ending.error = error.what();
    } catch (const QuorixException& error) {
        // A refused response: the query fails with a message (and the client disconnects).
        ending.error = error.what() == AFTER_THE_END ? BYTES_BEHIND : error.what();
    }
    client.reader.clear();  // as disconnect() empties the receive state
    return ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClientState& client = clientState();
    constexpr Reading READINGS[] = {Reading::Query, Reading::Stream, Reading::Arrow};
    const Reading reading = READINGS[(size / 2) % 3];
    const Ending atOnce = readOnce(client, data, size, 0, reading);
    const Ending byteByByte = readOnce(client, data, size, 1, reading);
    if (!(atOnce == byteByByte)) {
        std::fprintf(stderr,
                     "The response read at once and byte by byte ended differently:\n"
                     "  at once: %zu dataframes, error \"%s\"\n"
                     "  byte by byte: %zu dataframes, error \"%s\"\n",
                     atOnce.values.size(), atOnce.error.c_str(), byteByByte.values.size(),
                     byteByByte.error.c_str());
        std::abort();
    }
    // The query calls are over: their columns go back to the pools.
    client.memory.releaseAllColumns();
    return 0;
}
