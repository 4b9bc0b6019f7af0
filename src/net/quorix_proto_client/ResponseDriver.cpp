/*
 * Pulls one response through the HTTP reader and hands it out as dataframes. Bytes go from the
 * byte source into the reader's own ranges, the reader turns them into steps, and message headers
 * pass a check before decoding. The head must be read first, then optionally the messages ahead of
 * the data, then dataframes until a null pointer.
 */
#include "net/quorix_proto_client/ResponseDriver.h"

#include <cerrno>
#include <utility>

namespace net::proto {

HttpResponseReader::Step feedReader(HttpResponseReader& reader, ResponseBytes& bytes,
                                    ProtoHeader* header) {
    for (;;) {
        const HttpResponseReader::Step step = reader.next(header);
        if (step != HttpResponseReader::Step::NeedBytes) {
            return step;
        }
        const ssize_t received = bytes.receive(reader.phase(), reader.wanted());
        if (received <= 0) {
            // errno carries meaning only for -1; at 0, the end of the stream, it is left over from
            // an earlier call.
            throw bytes.receiveFailure(reader, received, errno);
        }
        reader.received(static_cast<size_t>(received));
    }
}

void receiveResponseHead(HttpResponseReader& reader, ResponseBytes& bytes) {
    reader.startResponse();
    ProtoHeader unused {};
    feedReader(reader, bytes, &unused);  // stops at the head: it is all a new response has
}

ResponseDriver::ResponseDriver(HttpResponseReader& reader, ResponseBytes& bytes,
                               const DecodeTargets& targets,
                               ResultBudget& budget, bool releaseValuesBetween,
                               const std::function<void()>* betweenMessages)
    : _reader(reader),
      _bytes(bytes),
      _decoding(targets, budget, releaseValuesBetween),
      _betweenMessages(betweenMessages) {}

const db::Dataframe* ResponseDriver::nextDataframe() {
    // Done with the dataframe handed out last: its storage goes before the next wait.
    _decoding.releaseHandedOut();
    // A message that completes no dataframe yields null and the loop goes on; once finished,
    // further calls return null without touching the connection.
    while (!_finished) {
        ProtoHeader header {static_cast<MessageTypes>(0), 0};
        if (_parked) {
            // Emptied before decoding so that the message is decoded once; its header was already
            // checked on arrival.
            header = *std::exchange(_parked, std::nullopt);
        } else {
            if (_messageRead && _betweenMessages != nullptr && *_betweenMessages) {
                (*_betweenMessages)();
            }
            if (!receiveMessage(header)) {
                break;
            }
        }
        _messageRead = true;
        if (const db::Dataframe* dataframe = _decoding.decodeMessage(header)) {
            return dataframe;
        }
    }
    return nullptr;
}

void ResponseDriver::readUpToData() {
    while (!_finished && !_parked) {
        ProtoHeader header {static_cast<MessageTypes>(0), 0};
        if (!receiveMessage(header)) {
            break;
        }
        if (header.type == MessageTypes::CHUNK_HEADER || header.type == MessageTypes::ERROR ||
            header.type == MessageTypes::PROTOCOL_ERROR) {
            // The result is dropped, so a type whose decoding can hand out a dataframe must not
            // join this branch.
            _decoding.decodeMessage(header);
        } else {
            _parked = header;  // its payload stays in the input buffer
        }
    }
}

bool ResponseDriver::receiveMessage(ProtoHeader& header) {
    // Any step but the last chunk counts as a message here, so the head must already be consumed.
    if (feedReader(_reader, _bytes, &header) == HttpResponseReader::Step::LastChunk) {
        // Bytes behind the end of a response would be read as the next query's answer.
        if (_reader.holdsUnreadBytes() || _bytes.holdsReceivedBytes()) {
            throw protocolError("Unexpected data from the server after the end of the response");
        }
        _finished = true;
        return false;
    }
    _decoding.checkMessage(header);
    return true;
}

}  // namespace net::proto
