#pragma once

// Pieces shared by the fuzz targets: a stream that formats and discards, the rule for which
// exceptions server bytes may raise, the accumulation of a query's dataframes into one result
// exactly as the Python query call does it, and their export as Arrow batches as query_arrow
// does it.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "ArrowValidation.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "binding/ArrowCExport.h"
#include "binding/ArrowCStream.h"
#include "binding/BatchSetBuilder.h"
#include "binding/StreamBatcher.h"
#include "binding/ResultConversion.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/memory/LocalMemory.h"

namespace fuzzing {

// Accepts and drops every character: the debug dumps do all their formatting, nothing is kept.
class DiscardingBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::ostream& discardingStream() {
    static DiscardingBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

// Whatever the server sends, a query may only fail with QuorixException. Three FatalExceptions
// are the documented answer to particular server bytes (an unknown list element tag, a chunk too
// short to hold a message header, data after a second dataframe header); any other
// FatalException is an internal invariant broken by wire data, and the target stops on it as on
// a crash.
inline void requireDocumentedFatal(const FatalException& error) {
    constexpr std::string_view documented[] = {
        "Unknown ListBufferTypeTag.",
        "Chunk smaller than ProtoHeader",
        "Dataframe should have the same number of columns as we have read from the packet",
    };
    const std::string_view text = error.what();
    for (const std::string_view message : documented) {
        if (text.find(message) != std::string_view::npos) {
            return;
        }
    }
    std::fprintf(stderr, "FatalException raised by server data:\n%s\n", error.what());
    std::abort();
}

// The result of one query call: every delivered dataframe is dumped and appended to one result
// dataframe, as the Python query call accumulates them (its columns come from the same memory).
class ResultAccumulation {
public:
    explicit ResultAccumulation(db::LocalMemory* memory) : _memory(memory) {}
    ResultAccumulation(const ResultAccumulation&) = delete;
    ResultAccumulation& operator=(const ResultAccumulation&) = delete;

    // Called with the bytes of the Python objects query() would make of each dataframe, as
    // query() charges them against the result limit.
    void setCharge(std::function<void(uint64_t)> charge) { _charge = std::move(charge); }

    void deliver(const db::Dataframe* dataframe) {
        dataframe->dump(discardingStream());
        if (_charge) {
            _charge(pybindings::pythonObjectBytes(*dataframe, !_started));
        }
        if (!_started) {
            pybindings::initResultColumns(dataframe, &_result, &_manager, _memory, &_names);
            _started = true;
        }
        pybindings::appendDataframe(dataframe, &_result);
    }

    // The accumulated result, as a caller would look at it.
    void inspect() const {
        _result.dump(discardingStream());
        (void)_result.getLogicalRowCount();
        (void)_result.isRectangular();
    }

private:
    db::LocalMemory* _memory;
    std::vector<std::string> _names;
    db::DataframeManager _manager;
    db::Dataframe _result;
    std::function<void(uint64_t)> _charge;
    bool _started {false};
};

// The result of one query_arrow call: every delivered dataframe becomes a batch; the finished
// set is exported twice (exports share it) and each stream read to its end as a consumer would.
class ArrowAccumulation {
public:
    // query_arrow decodes strings, embeddings, entity lists and optional numbers columnar: the
    // batch takes their rows from `columnar`, delivered with the dataframe, by column.
    static constexpr bool COLUMNAR = true;

    // As query_arrow charges each batch's arrays against the result limit.
    void setCharge(pybindings::arrow::BatchSetBuilder::Charge charge) {
        _builder.setCharge(std::move(charge));
    }

    void deliver(const db::Dataframe* dataframe, net::proto::ColumnarColumns& columnar) {
        dataframe->dump(discardingStream());
        _builder.add(dataframe, std::move(columnar));
    }

    void inspect() {
        const std::shared_ptr<const pybindings::arrow::BatchSet> set = _builder.finish(0.5f);
        for (int i = 0; i < 2; ++i) {
            ArrowArrayStream stream {};
            pybindings::arrow::exportStream(set, &stream);
            consumeStream(&stream);
        }
        ArrowSchema schema {};
        pybindings::arrow::exportSchema(*set, &schema);
        schema.release(&schema);
    }

private:
    pybindings::arrow::BatchSetBuilder _builder;
};

// A query_stream read as Arrow batches: each delivered dataframe (decoded columnar, as such a
// stream decodes it) becomes a batch of the schema the first one fixed, exported and read to the
// last buffer byte against that schema.
class StreamedArrow {
public:
    void deliver(const db::Dataframe* dataframe, net::proto::ColumnarColumns columnar) {
        dataframe->dump(discardingStream());
        const std::shared_ptr<const pybindings::arrow::Array> batch =
            _batcher.batch(dataframe, std::move(columnar));
        ArrowSchema schema {};
        pybindings::arrow::exportBatchSchema(_batcher.schema(), "", &schema);
        ArrowArray array {};
        pybindings::arrow::exportBatch(batch, &array);
        arrowSink = validateArray(schema, array);
        array.release(&array);
        schema.release(&schema);
    }

private:
    pybindings::arrow::StreamBatcher _batcher;
};

}  // namespace fuzzing
