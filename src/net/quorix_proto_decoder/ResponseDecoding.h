#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "net/quorix_proto_common/QuorixProtoHeaders.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_results/ColumnarRows.h"
#include "net/quorix_proto_results/QueryResult.h"
#include "net/quorix_proto_results/ResultBudget.h"
#include "storage/columns/ListBuffer.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

namespace db {
class LocalMemory;
}

namespace net::proto {

// The storage a response's values are decoded into, which outlives the response: the message
// payload and the value arenas (embeddings, strings, lists).
struct DecodeTargets {
    db::LocalMemory* memory;
    QuorixProtoInBuf* inBuf;
    ChunkedBuffer<float>* floats;
    ChunkedBuffer<char>* chars;
    db::ListBuffer<4096>* lists;
};

// The decoding of one response, message by message: it takes each message (its header; the
// payload in the in-buffer) and hands out every dataframe the messages complete, with the
// columns decoded columnar, together with the outcome the END and ERROR messages report. It
// owns the dataframe's life: the schemas, the dataframe and its columns, the result budget, and
// the end of each dataframe (complete, charged for its constants, handed out, then emptied for
// the next). The query driver feeds it from the socket, the fuzz target from its input.
class ResponseDecoding {
public:
    // Empties the value arenas: the views of the previous response's results end here.
    // `releaseValuesBetween`: the caller is done with each dataframe before it passes the next
    // message, so the value arenas are emptied between dataframes too and the result limit
    // applies to each dataframe on its own. `budget` is the result limit's count, the caller's:
    // it charges there too what it makes of each dataframe, and it outlives this decoding.
    ResponseDecoding(const DecodeTargets& targets, ResultBudget& budget,
                     bool releaseValuesBetween);
    ResponseDecoding(const ResponseDecoding&) = delete;
    ResponseDecoding& operator=(const ResponseDecoding&) = delete;

    // Decodes the dataframes columnar (see QuorixProtoDecoder::setColumnarOutput); only before
    // any data was decoded (dataDecoded()).
    void setColumnarOutput(ColumnarOutput which) { _decoder.setColumnarOutput(which); }
    void setColumnarOutput(bool on) { _decoder.setColumnarOutput(on); }
    bool dataDecoded() const { return _dataDecoded; }

    // Refuses a message that may not come here (QuorixException): any message after END, a
    // header whose length is not the payload's, a type the protocol does not know.
    void checkMessage(const ProtoHeader& header) const;
    // Acts on one checked message whose payload is in the in-buffer: returns the dataframe it
    // completes (CHUNK_END, or END when no dataframe was handed out before), valid until the
    // next call, with its columnar columns in columnarColumns(); nullptr otherwise.
    const db::Dataframe* decodeMessage(const ProtoHeader& header);
    // checkMessage(), then decodeMessage().
    const db::Dataframe* takeMessage(const ProtoHeader& header) {
        checkMessage(header);
        return decodeMessage(header);
    }
    // Ends the life of the dataframe handed out last, if any: its columns are emptied for the
    // next one (and the value arenas too, with releaseValuesBetween). decodeMessage() does it
    // first; a caller that is done with the dataframe earlier may call it then.
    void releaseHandedOut();

    // The columns decoded columnar of the dataframe handed out last (the caller's to take).
    ColumnarColumns& columnarColumns() { return _columnar; }
    // What the response has told so far: the failure an ERROR reported, END's query time.
    const QueryResult& outcome() const { return _outcome; }
    QueryResult takeOutcome() { return std::move(_outcome); }
    // END arrived: no message may follow.
    bool ended() const { return _ended; }

private:
    // Completes the dataframe being decoded and hands it out.
    const db::Dataframe* handOut();
    // Before the dataframe joins the result: each of its constant columns will be repeated for
    // each of its rows, 8 bytes a row (an array element or a list slot) that the wire never
    // carried.
    void chargeConstantRows();
    // The value arenas are about to be emptied: the constants whose value views them
    // (embeddings, lists) forget it, so that a next dataframe that brings no value of its own
    // can never reach the released storage.
    void forgetConstantsInArenas();

    DecodeTargets _targets;
    db::DataframeManager _manager;
    db::Dataframe _dataframe;
    std::vector<DecodedColumnSchema> _schemas;
    QuorixProtoDecoder _decoder;
    ResultBudget& _budget;
    // The columns of `_dataframe` decoded columnar, taken from the decoder as it is handed out.
    ColumnarColumns _columnar;
    QueryResult _outcome;
    bool _releaseValuesBetween;
    bool _delivered {false};    // a dataframe was handed out
    bool _handedOut {false};    // `_dataframe` is with the caller until releaseHandedOut()
    bool _ended {false};        // END arrived
    bool _dataDecoded {false};  // a data message was decoded (the output is fixed)
};

}  // namespace net::proto
