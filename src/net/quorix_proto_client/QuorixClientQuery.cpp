// The query driver: one request, then the chunk stream of its response, message by message.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/Assert.h"
#include "common/PrintableText.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"
#include "net/quorix_proto_decoder/DataframeLayout.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_decoder/ResultBudget.h"
#include "storage/columns/Column.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ListView.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

namespace net::proto {

namespace {

constexpr const char* SOURCE = "net/quorix_proto_client/QuorixClient";

// What a constant column costs per row once the result repeats its value for every row.
constexpr uint64_t CONSTANT_ROW_BYTES = 8;

}  // namespace

// Per-query decoding objects, reused for every dataframe of the query.
struct QuorixClient::QueryDecoding {
    db::DataframeManager manager;
    db::Dataframe dataframe;
    std::vector<DecodedColumnSchema> schemas;
    QuorixProtoDecoder decoder;

    ResultBudget budget;

    QueryDecoding(db::LocalMemory* mem, QuorixProtoInBuf* inBuf, ChunkedBuffer<float>* floats,
                  ChunkedBuffer<char>* chars, db::ListBuffer<4096>* lists,
                  std::optional<uint64_t> maxResultBytes)
        : decoder(mem, &manager, inBuf, floats, chars, lists, schemas), budget(maxResultBytes) {
        decoder.setBudget(&budget);
    }

    // Before `dataframe` joins the result: each of its constant columns will be repeated for
    // each of its rows, 8 bytes a row (an array element or a list slot) that the wire never
    // carried.
    void chargeConstantRows() {
        uint64_t constants = 0;
        for (const db::NamedColumn* column : dataframe.getColumns()) {
            if (column->getColumn()->getContainerKind() == db::ContainerKind::Const) {
                ++constants;
            }
        }
        // Columns decoded columnar hold their rows outside the dataframe.
        const uint64_t rows = dataframeRows(dataframe, columnar);
        budget.charge(constants * CONSTANT_ROW_BYTES * rows);
    }

    // After a dataframe was delivered: empty its columns and decoding state for the next one.
    // With `releaseValues`, the value arenas are about to be emptied too: the constants whose
    // value views them (embeddings, lists) forget it, so that a next dataframe that brings no
    // value of its own can never reach the released storage.
    void startNextDataframe(bool releaseValues) {
        if (releaseValues) {
            forgetConstantsInArenas();
            // The caller holds one dataframe at a time: the limit applies to each.
            budget.startOver();
        }
        columnar.clear();
        decoder.startNextDataframe(&dataframe);
    }

    void forgetConstantsInArenas() {
        for (db::NamedColumn* named : dataframe.getColumns()) {
            db::Column* column = named->getColumn();
            if (auto* embedding = dynamic_cast<db::ColumnConst<std::span<const float>>*>(column)) {
                embedding->getRaw() = {};
            } else if (auto* optional = dynamic_cast<
                           db::ColumnConst<std::optional<std::span<const float>>>*>(column)) {
                optional->getRaw() = std::nullopt;
            } else if (auto* list = dynamic_cast<db::ColumnConst<db::ListView>*>(column)) {
                list->getRaw() = db::ListView {};
            }
        }
    }

    // The columns of `dataframe` decoded columnar, taken from the decoder as it is handed out.
    ColumnarColumns columnar;

    // What the response has told so far.
    QueryResult outcome;
    bool delivered {false};   // a dataframe was handed out
    bool ended {false};       // END or ERROR arrived: only the last chunk may follow
    bool finished {false};    // the last chunk arrived
    bool handedOut {false};   // `dataframe` is with the caller until the next call
    bool releaseValuesBetween {false};  // see beginQuery()
    bool dataDecoded {false};  // a data message was decoded (the decoding's output is fixed)
    // A message received and not yet decoded (its payload in the input buffer): the first
    // message past the response head, kept by readResponseHead().
    std::optional<ProtoHeader> parked;
};

QuorixClient::QueryDecoding* QuorixClient::beginQueryLocked(const std::string& query,
                                                            bool releaseValuesBetween) {
    constexpr CheckSite queryTooLong {SOURCE, 448};
    constexpr CheckSite graphNameTooLong {SOURCE, 449};
    vexAssert(query.length() <= MAX_WIRE_SIZE, queryTooLong,
              "Query length exceeds maximum wire size");
    vexAssert(_graphName.length() <= MAX_WIRE_SIZE, graphNameTooLong,
              "Graph name length exceeds maximum wire size");

    _query.reset();
    if (requireQuietConnection()) {
        // The server closed the idle connection (its keep-alive ran out, it restarted): nothing
        // of this query has been sent yet, so it goes on a new connection with the same
        // settings. Once a request byte is written nothing is ever sent again.
        disconnect();
        openConnection();
    }
    sendRequest(query);
    recvHttpResponseHeaders();

    _floatBuffer.clear();
    _charBuffer.clear();
    _listBuffer.clear();
    _query.reset(new QueryDecoding(_mem, &_inBuf, &_floatBuffer, &_charBuffer, &_listBuffer,
                                   _maxResultBytes));
    _query->releaseValuesBetween = releaseValuesBetween;
    return _query.get();
}

const db::Dataframe* QuorixClient::nextDataframeLocked() {
    QueryDecoding& decoding = *_query;
    if (decoding.handedOut) {
        decoding.startNextDataframe(decoding.releaseValuesBetween);
        decoding.handedOut = false;
        if (decoding.releaseValuesBetween) {
            _floatBuffer.clear();
            _charBuffer.clear();
            _listBuffer.clear();
        }
    }
    while (!decoding.finished) {
        ProtoHeader header {static_cast<MessageTypes>(0), 0};
        if (decoding.parked) {
            header = *std::exchange(decoding.parked, std::nullopt);
        } else if (!receiveMessage(decoding, header)) {
            break;
        }
        if (const db::Dataframe* dataframe = dispatchMessage(decoding, header)) {
            return dataframe;
        }
    }
    return nullptr;
}

void QuorixClient::readResponseHeadLocked() {
    QueryDecoding& decoding = *_query;
    while (!decoding.finished && !decoding.parked) {
        ProtoHeader header {static_cast<MessageTypes>(0), 0};
        if (!receiveMessage(decoding, header)) {
            break;
        }
        if (header.type == MessageTypes::CHUNK_HEADER || header.type == MessageTypes::ERROR ||
            header.type == MessageTypes::PROTOCOL_ERROR) {
            dispatchMessage(decoding, header);
        } else {
            decoding.parked = header;  // its payload stays in the input buffer
        }
    }
}

bool QuorixClient::receiveMessage(QueryDecoding& decoding, ProtoHeader& header) {
    const size_t chunkSize = recvChunkSizeLine();
    if (chunkSize == 0) {
        recvCrlf();
        // Bytes behind the end of a response would be read as the next query's answer.
        if (_scratchPos < _scratchLen || (_tlsSession && _tlsSession->hasDecryptedData())) {
            throw protocolError("Unexpected data from the server after the end of the response");
        }
        decoding.finished = true;
        return false;
    }
    recvChunkBody(chunkSize, &header);
    recvCrlf();

    if (decoding.ended) {
        throw QuorixException("Unexpected proto packet after END/ERROR");
    }
    if (header.dataLen != _inBuf.size()) {
        throw QuorixException("Proto header dataLen does not match chunk payload size");
    }
    if (!ProtoHeader::isValidMessageType(header.type)) {
        throw QuorixException("Invalid message type received");
    }
    return true;
}

const db::Dataframe* QuorixClient::dispatchMessage(QueryDecoding& decoding,
                                                   const ProtoHeader& header) {
    switch (header.type) {
        case MessageTypes::CHUNK_HEADER:
            decoding.decoder.decodeIncomingChunkHeader(&decoding.dataframe);
            break;
        case MessageTypes::CHUNK_DATA:
            decoding.dataDecoded = true;
            decoding.decoder.decodeIncomingChunk(&decoding.dataframe);
            break;
        case MessageTypes::CHUNK_END:
            return handOut(decoding);
        case MessageTypes::END:
            if (header.dataLen != sizeof(decoding.outcome.time)) {
                throw QuorixException("Invalid END packet payload size");
            }
            std::memcpy(&decoding.outcome.time, _inBuf.current(), sizeof(decoding.outcome.time));
            decoding.ended = true;
            if (!decoding.delivered) {
                return handOut(decoding);
            }
            break;
        case MessageTypes::ERROR:
            if (header.dataLen == 0) {
                throw QuorixException("Invalid ERROR packet payload size");
            }
            decoding.outcome.failed = true;
            decoding.outcome.status =
                static_cast<QueryStatus>(static_cast<uint8_t>(_inBuf.current()[0]));
            decoding.outcome.errorMessage.assign(_inBuf.current() + 1, header.dataLen - 1);
            break;
        case MessageTypes::PROTOCOL_ERROR:
            throw QuorixException("Protocol error from server: " +
                                  printableText({_inBuf.current(), header.dataLen}));
    }
    return nullptr;
}

const db::Dataframe* QuorixClient::handOut(QueryDecoding& decoding) {
    decoding.decoder.requireCompleteDataframe(&decoding.dataframe);
    decoding.columnar = decoding.decoder.takeColumnarColumns();
    // Refuses a dataframe whose columns differ in length, whatever reads it.
    decoding.chargeConstantRows();
    decoding.delivered = true;
    decoding.handedOut = true;
    return &decoding.dataframe;
}

void QuorixClient::failQuery(QuorixException& error) {
    // Past the request, every failure that is not the connection's own comes from what the
    // server sent: the reader's and the decoder's refusals, the assertions its bytes can trip, a
    // PROTOCOL_ERROR message.
    if (error.kind() == ErrorKind::General) {
        error.setKind(ErrorKind::Protocol);
    }
    abandonQuery();
}

void QuorixClient::abandonQuery() {
    // The response was left unread part-way (or the request half-written): the connection
    // cannot carry another query.
    _query.reset();
    disconnect();
}

void QuorixClient::QueryDecodingDeleter::operator()(QueryDecoding* decoding) const {
    delete decoding;
}

template <typename Step>
auto QuorixClient::queryStep(Step&& step) -> decltype(step()) {
    const CancellableCall cancellable(*this);
    const DeadlineScope deadline(*this);
    try {
        return step();
    } catch (QuorixException& error) {
        failQuery(error);
        throw;
    } catch (...) {
        abandonQuery();
        throw;
    }
}

void QuorixClient::beginQuery(const std::string& query, bool releaseValuesBetween) {
    queryStep([&] { beginQueryLocked(query, releaseValuesBetween); });
}

void QuorixClient::readResponseHead() {
    constexpr CheckSite noQuery {SOURCE, 452};
    vexAssert(_query != nullptr, noQuery, "readResponseHead() without a query");
    queryStep([&] { readResponseHeadLocked(); });
}

void QuorixClient::setColumnarOutput(bool on) {
    constexpr CheckSite noQuery {SOURCE, 453};
    vexAssert(_query != nullptr && !_query->dataDecoded, noQuery,
              "setColumnarOutput() after data of the query was decoded");
    _query->decoder.setColumnarOutput(on);
}

ColumnarColumns& QuorixClient::columnarColumns() {
    constexpr CheckSite noQuery {SOURCE, 454};
    vexAssert(_query != nullptr, noQuery, "columnarColumns() without a query");
    return _query->columnar;
}

const db::Dataframe* QuorixClient::nextDataframe() {
    constexpr CheckSite noQuery {SOURCE, 450};
    vexAssert(_query != nullptr, noQuery, "nextDataframe() without a query");
    return queryStep([&] { return nextDataframeLocked(); });
}

void QuorixClient::chargeResult(uint64_t bytes) {
    if (_query != nullptr) {
        _query->budget.charge(bytes);
    }
}

bool QuorixClient::queryInProgress() const { return _query != nullptr && !_query->finished; }

bool QuorixClient::queryFailedSoFar() const { return _query != nullptr && _query->outcome.failed; }

QueryResult QuorixClient::finishQuery() {
    constexpr CheckSite unfinished {SOURCE, 451};
    vexAssert(_query != nullptr && _query->finished, unfinished,
              "finishQuery() before the response was read to its end");
    QueryResult outcome = std::move(_query->outcome);
    _query.reset();
    return outcome;
}

QueryResult QuorixClient::sendQuery(const std::string& query,
                                    const std::function<void(const db::Dataframe*)>& onDataframe) {
    return queryStep([&] {
        beginQueryLocked(query, false);
        while (const db::Dataframe* dataframe = nextDataframeLocked()) {
            onDataframe(dataframe);
        }
        return finishQuery();
    });
}

QueryResult QuorixClient::sendColumnarQuery(
    const std::string& query, const ColumnarDataframeHandler& onDataframe,
    const std::function<void(const QueryResult&)>& onResponseEnd) {
    return queryStep([&] {
        beginQueryLocked(query, false)->decoder.setColumnarOutput(true);
        while (const db::Dataframe* dataframe = nextDataframeLocked()) {
            onDataframe(dataframe, _query->columnar);
        }
        if (onResponseEnd) {
            onResponseEnd(_query->outcome);
        }
        return finishQuery();
    });
}

}  // namespace net::proto
