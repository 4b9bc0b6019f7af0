/*
 * Drives the decoding of one response as a small state machine over its messages. A message is
 * checked, then dispatched by type: headers and data go to the decoder, which fills one reused
 * dataframe, while END and ERROR fill the outcome. A completed dataframe is charged to the budget
 * and lent to the caller, and the next decoded message first takes it back and empties it. The
 * ended, delivered and handed-out flags carry this state from call to call.
 */
#include "net/quorix_proto_decoder/ResponseDecoding.h"

#include <cstring>
#include <optional>
#include <span>

#include "common/PrintableText.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"
#include "storage/columns/Column.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ListView.h"
#include "storage/dataframe/NamedColumn.h"

namespace net::proto {

namespace {

// What a constant column costs per row once the result repeats its value for every row.
constexpr uint64_t CONSTANT_ROW_BYTES = 8;

}  // namespace

ResponseDecoding::ResponseDecoding(const DecodeTargets& targets,
                                   ResultBudget& budget, bool releaseValuesBetween)
    : _targets(targets),
      _decoder(targets.memory, &_manager, targets.inBuf, targets.floats, targets.chars,
               targets.lists, _schemas),
      _budget(budget),
      _releaseValuesBetween(releaseValuesBetween) {
    _targets.floats->clear();
    _targets.chars->clear();
    _targets.lists->clear();
    _decoder.setBudget(&_budget);
}

void ResponseDecoding::checkMessage(const ProtoHeader& header) const {
    if (_ended) {
        throw QuorixException("Unexpected proto packet after END/ERROR");
    }
    // The END and ERROR branches of decodeMessage read the payload by dataLen through a raw
    // pointer, so this equality keeps those reads within the received bytes.
    if (header.dataLen != _targets.inBuf->size()) {
        throw QuorixException("Proto header dataLen does not match chunk payload size");
    }
    if (!ProtoHeader::isValidMessageType(header.type)) {
        throw QuorixException("Invalid message type received");
    }
}

const db::Dataframe* ResponseDecoding::decodeMessage(const ProtoHeader& header) {
    // Must come before any decoding: the same dataframe and schemas are reused, so new data would
    // otherwise join rows already handed out.
    releaseHandedOut();
    const char* payload = _targets.inBuf->current();
    switch (header.type) {
        case MessageTypes::CHUNK_HEADER:
            _decoder.decodeIncomingChunkHeader(&_dataframe);
            break;
        case MessageTypes::CHUNK_DATA:
            _dataDecoded = true;
            _decoder.decodeIncomingChunk(&_dataframe);
            break;
        case MessageTypes::CHUNK_END:
            return handOut();
        case MessageTypes::END:
            if (header.dataLen != sizeof(_outcome.time)) {
                throw QuorixException("Invalid END packet payload size");
            }
            std::memcpy(&_outcome.time, payload, sizeof(_outcome.time));
            // Set before handOut(), so that a refusal of an incomplete dataframe still leaves the
            // response ended.
            _ended = true;
            // A response whose dataframe was never closed by CHUNK_END still yields one here,
            // possibly empty; after an earlier delivery END returns nullptr.
            if (!_delivered) {
                return handOut();
            }
            break;
        case MessageTypes::ERROR:
            if (header.dataLen == 0) {
                throw QuorixException("Invalid ERROR packet payload size");
            }
            // The first byte is the status and the rest is the text, so a payload of 1 byte gives
            // an empty message.
            _outcome.failed = true;
            _outcome.status = static_cast<QueryStatus>(static_cast<uint8_t>(payload[0]));
            _outcome.errorMessage.assign(payload + 1, header.dataLen - 1);
            break;
        case MessageTypes::PROTOCOL_ERROR:
            throw QuorixException("Protocol error from server: " +
                                  printableText({payload, header.dataLen}));
    }
    return nullptr;
}

const db::Dataframe* ResponseDecoding::handOut() {
    _decoder.requireCompleteDataframe(&_dataframe);
    // Taken only after the completeness check, which may run the decoder once more, and before the
    // charge, which counts rows from these columns too.
    _columnar = _decoder.takeColumnarColumns();
    // Refuses a dataframe whose columns differ in length, whatever reads it.
    chargeConstantRows();
    _delivered = true;
    _handedOut = true;
    return &_dataframe;
}

void ResponseDecoding::releaseHandedOut() {
    if (!_handedOut) {
        return;
    }
    _handedOut = false;
    if (_releaseValuesBetween) {
        // Without releaseValuesBetween the arenas and the budget's count carry on across
        // dataframes, so values handed out earlier keep their storage.
        forgetConstantsInArenas();
        // The caller holds one dataframe at a time: the limit applies to each.
        _budget.startOver();
    }
    _columnar.clear();
    _decoder.startNextDataframe(&_dataframe);
    if (_releaseValuesBetween) {
        _targets.floats->clear();
        _targets.chars->clear();
        _targets.lists->clear();
    }
}

void ResponseDecoding::chargeConstantRows() {
    uint64_t constants = 0;
    for (const db::NamedColumn* column : _dataframe.getColumns()) {
        if (column->getColumn()->getContainerKind() == db::ContainerKind::Const) {
            ++constants;
        }
    }
    // Columns decoded columnar hold their rows outside the dataframe.
    const uint64_t rows = dataframeRows(_dataframe, _columnar);
    // Two constant columns beside 1000 rows charge 2 * 8 * 1000 = 16000 bytes; with no rows the
    // charge is 0.
    _budget.charge(constants * CONSTANT_ROW_BYTES * rows);
}

void ResponseDecoding::forgetConstantsInArenas() {
    for (db::NamedColumn* named : _dataframe.getColumns()) {
        db::Column* column = named->getColumn();
        // Only these three classes hold views into the arenas; a string constant owns its
        // characters and is left alone.
        if (auto* embedding = dynamic_cast<db::ColumnConst<std::span<const float>>*>(column)) {
            embedding->getRaw() = {};
        } else if (auto* optional =
                       dynamic_cast<db::ColumnConst<std::optional<std::span<const float>>>*>(
                           column)) {
            optional->getRaw() = std::nullopt;
        } else if (auto* list = dynamic_cast<db::ColumnConst<db::ListView>*>(column)) {
            list->getRaw() = db::ListView {};
        }
    }
}

}  // namespace net::proto
