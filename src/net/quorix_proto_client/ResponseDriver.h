#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "net/quorix_proto_client/HttpResponseReader.h"
#include "net/quorix_proto_client/ResponseBytes.h"
#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_decoder/ResponseDecoding.h"

namespace db {
class Dataframe;
}

namespace net::proto {

// Feeds `reader` from `bytes` until it has more to tell than that it needs bytes: the head, a
// message (into `*header`) or the last chunk. A read that brings nothing throws its failure.
HttpResponseReader::Step feedReader(HttpResponseReader& reader, ResponseBytes& bytes,
                                    ProtoHeader* header);
// Reads a new response's head and accepts only status 200. Body bytes read together with the
// head stay in the reader.
void receiveResponseHead(HttpResponseReader& reader, ResponseBytes& bytes);

// The query driver's reading of one response, past its head: messages from the HTTP reader,
// fed from `bytes`, into the response decoding, dataframe by dataframe.
class ResponseDriver {
public:
    // `betweenMessages`, when given and not empty then, is called before each message after
    // the first is waited for (see QuorixClient::setBetweenMessages); it must outlive the driver.
    ResponseDriver(HttpResponseReader& reader, ResponseBytes& bytes, const DecodeTargets& targets,
                   ResultBudget& budget, bool releaseValuesBetween,
                   const std::function<void()>* betweenMessages = nullptr);
    ResponseDriver(const ResponseDriver&) = delete;
    ResponseDriver& operator=(const ResponseDriver&) = delete;

    // The next complete dataframe (valid until the next call, its columnar columns in
    // decoding().columnarColumns()); nullptr once the response has been read to its end.
    const db::Dataframe* nextDataframe();
    // Reads on through the response head - the first dataframe's header, an ERROR the server
    // reports first - up to the first message that carries or ends data, which it keeps
    // undecoded for nextDataframe().
    void readUpToData();
    // The last chunk arrived.
    bool finished() const { return _finished; }
    ResponseDecoding& decoding() { return _decoding; }
    const ResponseDecoding& decoding() const { return _decoding; }

private:
    // Receives the next message into the input buffer and checks its header; false when the
    // response's last chunk arrived instead.
    bool receiveMessage(ProtoHeader& header);

    HttpResponseReader& _reader;
    ResponseBytes& _bytes;
    ResponseDecoding _decoding;
    bool _finished {false};
    // A message received and not yet decoded (its payload in the input buffer): the first
    // message past the response head, kept by readUpToData().
    std::optional<ProtoHeader> _parked;
    const std::function<void()>* _betweenMessages;
    bool _messageRead {false};  // a message of this response has been decoded
};

}  // namespace net::proto
