#pragma once

// The Arrow C stream interface, one implementation for every result: query_arrow()'s batches
// (a BatchSet, read as often as consumers like) and query_stream()'s (made as the response is
// read).

#include <memory>
#include <string>

#include "binding/ArrowArray.h"
#include "binding/ArrowCAbi.h"
#include "binding/BatchSetBuilder.h"

namespace pybindings::arrow {

// Where an exported stream takes its schema and its batches from. Called by one consumer
// thread at a time, as the stream interface asks.
class BatchSource {
public:
    virtual ~BatchSource() = default;
    // The batch whose fields are the stream's schema (any batch of the stream has them), and
    // the schema's metadata (encoded).
    virtual std::shared_ptr<const Array> schemaBatch() = 0;
    virtual std::string schemaMetadata() { return {}; }
    // The next batch; null at the end of the stream.
    virtual std::shared_ptr<const Array> next() = 0;
    // Called once a call of the stream has failed: the stream cannot go on.
    virtual void failed() noexcept {}
};

// Exports a stream over `source` into `out`; the stream shares the source. A failure is
// reported to the consumer as ENOMEM when memory ran out and as EIO for anything else (the
// response could not be read or was refused, a value the result cannot hold), with the
// exception's text as the last error.
void exportStream(std::shared_ptr<BatchSource> source, ArrowArrayStream* out);

// Exports a stream of the set's batches into `out`; the stream shares the set.
void exportStream(std::shared_ptr<const BatchSet> set, ArrowArrayStream* out);
// Exports the set's schema (a struct of its fields) into `out`.
void exportSchema(const BatchSet& set, ArrowSchema* out);

}  // namespace pybindings::arrow
