// query_stream(): a response read one dataframe at a time, as the caller consumes it, either as
// the dictionaries query() returns or as an Arrow stream of record batches.

#include <atomic>
#include <chrono>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "binding/ArrowCStream.h"
#include "binding/ArrowCapsules.h"
#include "binding/PyQuorixClient.h"
#include "binding/QueryProgress.h"
#include "binding/ResultConversion.h"
#include "binding/StreamBatcher.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"
#include "storage/dataframe/Dataframe.h"

namespace pybindings {

namespace nb = nanobind;

namespace {

// A stream's batches are made and dropped one after another, each from many small blocks (a
// wide batch has several per column); once they are gone, the allocator keeps the pages they
// spread over, scattered among blocks still in use, and the process would stay at its peak
// after the stream. Handing the free pages back to the system ends the stream near the size it
// began at.
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

constexpr const char* STREAM_CAPSULE = "quorixproto.query_stream";

// How long close() waits for a reader on another thread before it cancels the read (again).
constexpr std::chrono::milliseconds CLOSE_RETRY {10};

#ifdef Py_LIMITED_API
// The stable ABI of 3.12 has neither PyGILState_Check nor Py_IsFinalizing. A thread holds the GIL
// exactly when it has a current thread state, and PyThreadState_GetDict returns that state's
// dictionary (nullptr, raising nothing, when there is none). The interpreter counts as
// finalizing from its atexit callbacks on (a little before Py_IsFinalizing says so; by then
// only daemon threads run): one registered before the first stream opens sets the flag.
std::atomic<bool> interpreterExiting {false};

bool holdsGil() { return PyThreadState_GetDict() != nullptr; }

bool interpreterFinalizing() { return interpreterExiting.load(); }

void watchInterpreterExit() {
    static const bool registered = [] {
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function([] { interpreterExiting.store(true); }));
        return true;
    }();
    (void)registered;
}
#else
bool holdsGil() { return PyGILState_Check() != 0; }

bool interpreterFinalizing() { return Py_IsFinalizing() != 0; }

void watchInterpreterExit() {}
#endif

// Releases the GIL for the scope when the calling thread holds it (an Arrow consumer may call
// in with it or without it).
class GilReleasedIfHeld {
public:
    GilReleasedIfHeld() : _state(holdsGil() ? PyEval_SaveThread() : nullptr) {}
    ~GilReleasedIfHeld() {
        if (_state != nullptr) {
            PyEval_RestoreThread(_state);
        }
    }
    GilReleasedIfHeld(const GilReleasedIfHeld&) = delete;
    GilReleasedIfHeld& operator=(const GilReleasedIfHeld&) = delete;
    // Whether the calling thread came in holding the GIL.
    bool wasHeld() const { return _state != nullptr; }

private:
    PyThreadState* _state;
};

}  // namespace

// One open stream. It holds the client's call from query_stream() until the response has been
// read to its end or the stream is closed; then the call is released and the columns go back
// to the pools. Reads are serialised by its own mutex, so any thread may consume it.
class PyQuorixClient::Stream {
public:
    // The client's call is already held for this stream. `progress` is told of its reads (see
    // QueryProgress), by the readers that hold the GIL.
    Stream(PyQuorixClient& client, nb::object clientObject, nb::object progress,
           double progressInterval)
        : _client(client),
          _clientObject(std::move(clientObject)),
          _budget(client._client->getMaxResultBytes()),
          _progress(std::move(progress), progressInterval, *client._client) {
        if (resultLimited()) {
            _batcher.setCharge([this](uint64_t bytes) { chargeResult(bytes); });
        }
    }

    // The last owner may be the stream's Python object (with the GIL, also while the interpreter
    // clears its modules at exit) or an Arrow consumer that releases its stream on a thread of
    // its own (perhaps without the GIL).
    ~Stream() {
        closeNow();
        if (holdsGil()) {
            _clientObject.reset();
            _progress.release(false);
        } else if (Py_IsInitialized() && !interpreterFinalizing()) {
            const nb::gil_scoped_acquire withGil;
            _clientObject.reset();
            _progress.release(false);
        } else {
            // No thread may take the GIL any more: the interpreter ends and frees everything.
            _clientObject.release();
            _progress.release(true);
        }
    }

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends the query and reads the response head (without the GIL): a query the server
    // refuses outright fails here. The first dataframe's data is left undecoded until the
    // stream is first read, which decides how: columnar for an Arrow reader (its batches take
    // the buffers over), into the dataframe's columns for iteration.
    void begin(const std::string& cypher) {
        const GilReleasedIfHeld withoutGil;
        const std::lock_guard lock(_mutex);
        try {
            net::proto::QuorixClient& client = *_client._client;
            if (_progress.active()) {
                client.setBetweenMessages([this] {
                    const Reporting reporting(_reporting);
                    _progress.tick();
                });
            }
            client.beginQuery(cypher, _budget, true);
            client.readResponseHead();
            if (client.queryFailedSoFar()) {
                (void)pullLocked();  // reads on to the end, which raises the server's error
            }
        } catch (...) {
            endAs(Ending::Failed);
            closeLocked();
            throw;
        }
    }

    // How the stream ended, for a reader that did not see it end (an Arrow consumer's reads):
    // "open", "ended" (read to its end), "failed" (an error of the response or of what was
    // made of a dataframe ended it) or "closed" (before its end). Never waits.
    const char* ending() const {
        switch (_ending.load()) {
            case Ending::Open:
                return "open";
            case Ending::Ended:
                return "ended";
            case Ending::Failed:
                return "failed";
            case Ending::Closed:
                break;
        }
        return "closed";
    }

    // Reads the next dataframe and hands it to use(dataframe), nullptr at the end of the
    // response, under the stream's lock: no other reader can replace the dataframe while it is
    // used. The lock is only ever waited for without the GIL (use() may take the GIL while
    // holding it). Throws the query's ServerError at the end when the server reported a
    // failure, any error of the response, and any error of use(); either way the stream is
    // then closed.
    // `asArrow`: the reader makes Arrow batches (the first read decides how every dataframe is
    // decoded; use() then finds the columns decoded columnar in takeColumnar()).
    template <typename Use>
    auto withNext(bool asArrow, Use&& use) -> decltype(use(nullptr)) {
        refuseFromProgress();
        const GilReleasedIfHeld withoutGil;
        const std::lock_guard lock(_mutex);
        // Progress is told to Python callers: a thread that holds the GIL, or the thread that
        // opened the stream (an Arrow reader, such as pyarrow's, lets the GIL go while it
        // reads); never a consumer's thread of its own.
        _progress.setCallsAllowed(pythonCaller(withoutGil));
        if (_open) {
            _client.noteStreamReader();
            if (!_outputChosen) {
                // Iteration makes str objects straight from the strings' characters.
                _client._client->setColumnarOutput(asArrow ? net::proto::ColumnarOutput::All
                                                           : net::proto::ColumnarOutput::Strings);
                _outputChosen = true;
            }
        }
        const db::Dataframe* dataframe = nullptr;
        if (_open) {
            try {
                dataframe = pullLocked();
                if (dataframe == nullptr) {
                    endAs(Ending::Ended);
                    closeLocked();
                    // The last report, with the final figures, once the client is free again.
                    const ProgressDropped dropped(*this, pythonCaller(withoutGil));
                    const Reporting reporting(_reporting);
                    _progress.finish();
                } else if (_progress.active()) {
                    _progress.addDataframe(net::proto::dataframeRows(
                        *dataframe, _client._client->columnarColumns()));
                }
            } catch (...) {
                endAs(Ending::Failed);
                closeLocked();
                dropProgress(pythonCaller(withoutGil));
                throw;
            }
        }
        try {
            return use(dataframe);
        } catch (...) {
            // The dataframe could not be made into a result (text that is not UTF-8, a value
            // beyond the limit): going on would silently skip it, so the stream ends here.
            endAs(Ending::Failed);
            closeLocked();
            dropProgress(pythonCaller(withoutGil));
            throw;
        }
    }

    // Ends the stream: before the end of the response the client is disconnected.
    void close() {
        refuseFromProgress();
        closeNow();
    }

private:
    // close() without its check: the destructor's (no progress call of this stream runs then).
    void closeNow() {
        // A read in progress on another thread is ended first (it fails as cancelled). A
        // cancellation that comes just before the read starts waiting is dropped by the client,
        // so it is repeated until the reader lets go of the stream.
        const GilReleasedIfHeld withoutGil;
        std::unique_lock lock(_mutex, std::defer_lock);
        while (!lock.try_lock_for(CLOSE_RETRY)) {
            if (_reading.load()) {
                _client._client->cancel();
            }
        }
        closeLocked();
        dropProgress(pythonCaller(withoutGil));
    }

public:

    // An Arrow export is allowed while no batch has been handed out by an earlier one: a
    // consumer such as DuckDB asks for the stream once to learn its schema and again to read it.
    bool takeArrowExport() {
        _arrowExported.store(true);
        return !_batchHandedOut.load();
    }
    bool arrowExported() const { return _arrowExported.load(); }

    // The first batch, made to learn the schema, waits for the first get_next of any export.
    // Only it holds the batch's memory until then (the batcher keeps its type alone).
    void holdFirstBatch(std::shared_ptr<const arrow::Array> batch) {
        std::atomic_store(&_heldFirstBatch, std::move(batch));
    }
    std::shared_ptr<const arrow::Array> takeHeldFirstBatch() {
        return std::atomic_exchange(&_heldFirstBatch, std::shared_ptr<const arrow::Array>());
    }
    void noteBatchHandedOut() { _batchHandedOut.store(true); }

    arrow::StreamBatcher& batcher() { return _batcher; }
    // The columns of the dataframe just read that were decoded columnar (under withNext()).
    net::proto::ColumnarColumns takeColumnar() {
        return _open ? std::move(_client._client->columnarColumns()) : net::proto::ColumnarColumns {};
    }

    // Counts what the caller makes of the dataframe just read (Python objects, Arrow arrays)
    // against the result limit, which a stream applies to each dataframe; throws, the stream
    // then ending, when it would exceed it. Called from use() of withNext().
    void chargeResult(uint64_t bytes) { _budget.charge(bytes); }
    // Whether a result limit is set (what is charged then needs estimating).
    bool resultLimited() const { return _budget.limit().has_value(); }

private:
    // Reads on to the next dataframe to hand out. A dataframe handed out at the END of a
    // response whose ERROR arrived before it is no result: it is skipped, and the ServerError
    // raised once the response has been read.
    const db::Dataframe* pullLocked() {
        _reading.store(true);
        struct ReadingDone {
            std::atomic<bool>& flag;
            ~ReadingDone() { flag.store(false); }
        } done {_reading};
        net::proto::QuorixClient& client = *_client._client;
        for (;;) {
            const db::Dataframe* dataframe = client.nextDataframe();
            if (dataframe != nullptr && client.queryFailedSoFar()) {
                continue;
            }
            if (dataframe != nullptr) {
                return dataframe;
            }
            net::proto::QueryResult outcome = client.finishQuery();
            requireServerSuccess(outcome);
            return nullptr;
        }
    }

    enum class Ending : uint8_t { Open, Ended, Failed, Closed };

    // Records the first way the stream ended; later ones do not change it.
    void endAs(Ending how) {
        Ending open = Ending::Open;
        _ending.compare_exchange_strong(open, how);
    }

    // The thread that runs the stream's progress callable, while it does (it holds the stream's
    // lock: a read or close of the stream from inside the callable would wait for itself).
    std::atomic<std::thread::id> _reporting {};
    struct Reporting {
        explicit Reporting(std::atomic<std::thread::id>& reporting) : thread(reporting) {
            thread.store(std::this_thread::get_id());
        }
        ~Reporting() { thread.store(std::thread::id {}); }
        Reporting(const Reporting&) = delete;
        Reporting& operator=(const Reporting&) = delete;
        std::atomic<std::thread::id>& thread;
    };
    void refuseFromProgress() const {
        if (_reporting.load() == std::this_thread::get_id()) {
            throw QuorixException(
                "This query stream cannot be read or closed from its own on_progress callback");
        }
    }

    // Whether the calling thread may run Python code: it came with the GIL, or it opened the
    // stream (and let the GIL go to read it).
    bool pythonCaller(const GilReleasedIfHeld& gil) const {
        return gil.wasHeld() || std::this_thread::get_id() == _opener;
    }

    // Once the stream has ended, its progress callable goes (under the lock, so that no reader
    // still calls it), with the GIL, which only a Python caller may take: one
    // that refers to the stream's holder would otherwise keep the two alive forever.
    void dropProgress(bool pythonCalls) {
        // (Past the interpreter's exit only a holder of the GIL may touch a Python object.)
        if (pythonCalls && _progress.active() && (holdsGil() || !interpreterFinalizing())) {
            const nb::gil_scoped_acquire withGil;
            _progress.release(false);
        }
    }
    // Drops the progress callable at the end of a scope, also when the last call raised.
    struct ProgressDropped {
        Stream& stream;
        bool pythonCalls;
        ~ProgressDropped() { stream.dropProgress(pythonCalls); }
    };

    void closeLocked() {
        if (!_open) {
            return;
        }
        endAs(Ending::Closed);
        _open = false;
        if (_client._client->queryInProgress()) {
            _client._client->abandonQuery();
        }
        _client._client->setBetweenMessages({});
        _client._localMemory.releaseAllColumns();
        _client.releaseCall();
        takeHeldFirstBatch();  // a first batch made for the schema and never read goes too
        returnFreedMemory();
    }

    PyQuorixClient& _client;
    nb::object _clientObject;  // keeps the client alive as long as the stream
    // The result limit's count, fixed when the stream starts: the decoder charges each
    // dataframe there, and so does what the reader makes of it. It outlives the query, which
    // close() ends at the latest.
    net::proto::ResultBudget _budget;
    std::timed_mutex _mutex;
    bool _open {true};
    bool _outputChosen {false};  // how the dataframes are decoded is fixed
    std::atomic<bool> _reading {false};
    std::atomic<bool> _arrowExported {false};
    std::atomic<Ending> _ending {Ending::Open};
    std::shared_ptr<const arrow::Array> _heldFirstBatch;  // atomically
    std::atomic<bool> _batchHandedOut {false};  // by an Arrow export, or its end reported
    arrow::StreamBatcher _batcher;
    QueryProgress _progress;
    const std::thread::id _opener {std::this_thread::get_id()};
};

namespace {

using StreamPointer = std::shared_ptr<PyQuorixClient::Stream>;

}  // namespace

nb::capsule PyQuorixClient::queryStream(const std::string& cypher, const std::string& mixedLists,
                                        nb::object progress, double progressInterval) {
    const arrow::MixedLists mixed = arrow::mixedListsNamed(mixedLists);
    watchInterpreterExit();
    nb::object self = nb::find(*this);
    acquireCall("a query stream");
    _streamHolds = true;
    // From here on the stream owns the call: it releases it however it ends.
    auto stream = std::make_shared<Stream>(*this, self, std::move(progress), progressInterval);
    stream->batcher().setMixedLists(mixed);
    stream->begin(cypher);
    nb::capsule handle(new StreamPointer(stream), STREAM_CAPSULE,
                       [](void* p) noexcept { delete static_cast<StreamPointer*>(p); });
    return handle;
}

namespace {

StreamPointer streamOf(const nb::capsule& handle) {
    void* pointer = PyCapsule_GetPointer(handle.ptr(), STREAM_CAPSULE);
    if (pointer == nullptr) {
        throw nb::python_error();
    }
    return *static_cast<StreamPointer*>(pointer);
}

}  // namespace

nb::object PyQuorixClient::streamNext(const nb::capsule& handle) {
    const StreamPointer stream = streamOf(handle);
    if (stream->arrowExported()) {
        // Two readers would take dataframes from each other.
        throw QuorixException(
            "This query stream is being read as an Arrow stream; it cannot also be iterated");
    }
    return stream->withNext(false, [&stream](const db::Dataframe* dataframe) -> nb::object {
        // Its string columns, decoded columnar.
        net::proto::ColumnarColumns columnar = stream->takeColumnar();
        if (dataframe != nullptr && stream->resultLimited()) {
            stream->chargeResult(pythonObjectBytes(*dataframe, columnar, true));
        }
        const nb::gil_scoped_acquire withGil;
        if (dataframe == nullptr) {
            return nb::none();
        }
        const size_t rows = net::proto::dataframeRows(*dataframe, columnar);
        ColumnarParts parts;
        takeColumnarParts(columnar, &parts);
        // The dataframe is the stream's until its next read; its numeric columns are moved.
        return withTextErrorsAsInvalidText(
            [&] {
                return dataframeToNumpy(const_cast<db::Dataframe*>(dataframe), rows, &parts);
            });
    });
}

void PyQuorixClient::streamClose(const nb::capsule& handle) { streamOf(handle)->close(); }

nb::str PyQuorixClient::streamState(const nb::capsule& handle) {
    return nb::str(streamOf(handle)->ending());
}

namespace {

// A record batch of no columns and no rows: the schema of a response without a dataframe.
const std::shared_ptr<const arrow::Array>& emptyBatch() {
    static const auto empty = [] {
        auto batch = std::make_shared<arrow::Array>();
        batch->format = "+s";
        batch->flags = 0;
        batch->buffers = {nullptr};
        return std::shared_ptr<const arrow::Array>(std::move(batch));
    }();
    return empty;
}

// The batches of an open stream for an exported Arrow stream, made as its dataframes are read.
class StreamBatches final : public arrow::BatchSource {
public:
    explicit StreamBatches(StreamPointer stream) : _stream(std::move(stream)) {}
    // The consumer released the stream, and with it, usually, the last batches it read: their
    // pages go back as the stream's close gave back those of the batches before.
    ~StreamBatches() override { returnFreedMemory(); }

    std::shared_ptr<const arrow::Array> schemaBatch() override {
        // The schema is the first batch's: read it when nothing has been read yet.
        if (!_stream->batcher().schema()) {
            std::shared_ptr<const arrow::Array> first =
                _stream->withNext(true, [&](const db::Dataframe* dataframe) {
                    return dataframe != nullptr
                               ? _stream->batcher().batch(dataframe, _stream->takeColumnar())
                               : std::shared_ptr<const arrow::Array>();
                });
            if (!first) {
                // A response without a dataframe: no columns, and no batch to come.
                return emptyBatch();
            }
            _stream->holdFirstBatch(std::move(first));
        }
        return _stream->batcher().schema();
    }

    std::shared_ptr<const arrow::Array> next() override {
        _stream->noteBatchHandedOut();
        if (std::shared_ptr<const arrow::Array> first = _stream->takeHeldFirstBatch()) {
            // The first batch was made for the schema; it is also the first to hand out.
            return first;
        }
        return _stream->withNext(true, [&](const db::Dataframe* dataframe) {
            return dataframe != nullptr
                       ? _stream->batcher().batch(dataframe, _stream->takeColumnar())
                       : std::shared_ptr<const arrow::Array>();
        });
    }

    // The consumer sees an error and the stream cannot go on: it is closed (before the end of
    // the response that disconnects the client).
    void failed() noexcept override {
        try {
            _stream->close();
        } catch (...) {
            // Closing failed too; the consumer has the first error, and the stream ends anyway.
        }
    }

private:
    StreamPointer _stream;
};

}  // namespace

nb::object PyQuorixClient::streamArrow(const nb::capsule& handle) {
    const StreamPointer stream = streamOf(handle);
    if (!stream->takeArrowExport()) {
        throw QuorixException("This query stream has already been exported as an Arrow stream");
    }
    auto exported = std::make_unique<ArrowArrayStream>();
    arrow::exportStream(std::make_shared<StreamBatches>(stream), exported.get());
    return arrowCapsule(std::move(exported), "arrow_array_stream");
}

}  // namespace pybindings
