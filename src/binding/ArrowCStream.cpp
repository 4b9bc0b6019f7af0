#include "binding/ArrowCStream.h"

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "binding/ArrowCExport.h"

namespace pybindings::arrow {

namespace {

struct ExportedStream {
    std::shared_ptr<BatchSource> source;
    std::string lastError;
};

// Runs one call of the stream: 0 when export() succeeds, else the error code of its failure
// (ENOMEM for memory that ran out, EIO for everything else), its text kept for
// get_last_error and the source told that it failed.
template <typename Export>
int streamCall(ArrowArrayStream* stream, Export&& exportOne) noexcept {
    auto* data = static_cast<ExportedStream*>(stream->private_data);
    int code = EIO;
    try {
        exportOne(*data->source);
        return 0;
    } catch (const std::bad_alloc& error) {
        data->lastError = error.what();
        code = ENOMEM;
    } catch (const std::exception& error) {
        data->lastError = error.what();
    }
    data->source->failed();
    return code;
}

int streamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    return streamCall(stream, [out](BatchSource& source) {
        std::shared_ptr<const Array> batch = source.schemaBatch();
        exportBatchSchema(batch, source.schemaMetadata(), out);
    });
}

int streamGetNext(ArrowArrayStream* stream, ArrowArray* out) {
    return streamCall(stream, [out](BatchSource& source) {
        const std::shared_ptr<const Array> batch = source.next();
        if (!batch) {
            *out = ArrowArray {};  // released: the end of the stream
            return;
        }
        exportBatch(batch, out);
    });
}

const char* streamGetLastError(ArrowArrayStream* stream) {
    const auto* data = static_cast<ExportedStream*>(stream->private_data);
    return data->lastError.empty() ? nullptr : data->lastError.c_str();
}

void streamRelease(ArrowArrayStream* stream) {
    delete static_cast<ExportedStream*>(stream->private_data);
    stream->release = nullptr;
}

// The batches of a set, in order; the set itself is never changed.
class BatchSetSource final : public BatchSource {
public:
    explicit BatchSetSource(std::shared_ptr<const BatchSet> set) : _set(std::move(set)) {}
    std::shared_ptr<const Array> schemaBatch() override { return _set->schema; }
    std::string schemaMetadata() override { return _set->schemaMetadata; }
    std::shared_ptr<const Array> next() override {
        return _next < _set->batches.size() ? _set->batches[_next++] : nullptr;
    }

private:
    std::shared_ptr<const BatchSet> _set;
    size_t _next {0};
};

}  // namespace

void exportStream(std::shared_ptr<BatchSource> source, ArrowArrayStream* out) {
    auto data = std::make_unique<ExportedStream>();
    data->source = std::move(source);
    out->get_schema = streamGetSchema;
    out->get_next = streamGetNext;
    out->get_last_error = streamGetLastError;
    out->release = streamRelease;
    out->private_data = data.release();
}

void exportStream(std::shared_ptr<const BatchSet> set, ArrowArrayStream* out) {
    exportStream(std::make_shared<BatchSetSource>(std::move(set)), out);
}

void exportSchema(const BatchSet& set, ArrowSchema* out) {
    exportBatchSchema(set.schema, set.schemaMetadata, out);
}

}  // namespace pybindings::arrow
