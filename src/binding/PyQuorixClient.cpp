/*
 * Runs calls of Python threads on one native client, one at a time. A call that uses the
 * connection or changes a setting first claims the client through the state guarded by _callState,
 * and releasing it wakes one waiting thread. A query then lets the GIL go, consumes each dataframe
 * inside the delivery handler while it is decoded, and takes the GIL back to raise the server's
 * error or build the Python result. The client's columns are given back when the query function
 * ends, by return or by exception, while the call is still held.
 */
#include "binding/PyQuorixClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "binding/ArrowCStream.h"
#include "binding/ArrowCapsules.h"
#include "binding/BatchSetBuilder.h"
#include "binding/CommitHash.h"
#include "binding/QueryProgress.h"
#include "binding/ResultConversion.h"
#include "common/PrintableText.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

namespace pybindings {

namespace {

namespace nb = nanobind;

// Run (without the GIL) when a wait for the server was interrupted by a signal: lets Python run
// its signal handlers, and abandons the call with the handler's exception (KeyboardInterrupt for
// Ctrl-C).
void runPythonSignalHandlers() {
    const nb::gil_scoped_acquire withGil;
    // A nonzero return means that a handler raised and its exception is set as the current Python
    // error. python_error takes it over while the GIL is still held; the GIL is let go again as
    // the exception leaves this scope.
    if (PyErr_CheckSignals() != 0) {
        throw nb::python_error();
    }
}

// How long a thread waits for another thread's call between two looks at its signals.
constexpr std::chrono::milliseconds LOCK_WAIT_SLICE {50};

// Releases every column of a finished query when the query call ends, however it ends: the
// result has been handed to Python (or abandoned), and nothing refers to the columns any more.
class ColumnsReleasedAtEnd {
public:
    explicit ColumnsReleasedAtEnd(db::LocalMemory& memory) : _memory(memory) {}
    ~ColumnsReleasedAtEnd() { _memory.releaseAllColumns(); }
    ColumnsReleasedAtEnd(const ColumnsReleasedAtEnd&) = delete;
    ColumnsReleasedAtEnd& operator=(const ColumnsReleasedAtEnd&) = delete;

private:
    db::LocalMemory& _memory;
};

// Hangs a query's progress report between the messages of the client's response for the scope.
class ProgressBetweenMessages {
public:
    ProgressBetweenMessages(net::proto::QuorixClient& client, QueryProgress& progress)
        : _client(client) {
        // The callback refers to the QueryProgress, so that object must outlive this one: both
        // query functions declare it earlier, outside the scope without the GIL. With no active
        // progress nothing is hung.
        if (progress.active()) {
            _client.setBetweenMessages([&progress] { progress.tick(); });
        }
    }
    // Runs on an exception too; otherwise the client would keep a callback that refers to a
    // QueryProgress already destroyed.
    ~ProgressBetweenMessages() { _client.setBetweenMessages({}); }
    ProgressBetweenMessages(const ProgressBetweenMessages&) = delete;
    ProgressBetweenMessages& operator=(const ProgressBetweenMessages&) = delete;

private:
    net::proto::QuorixClient& _client;
};

}  // namespace

// The base class is initialised before the members, so the message is read for the exception's
// text before it is moved into _serverMessage. The text passes through printableText(), while the
// member keeps what the server sent.
ServerErrorException::ServerErrorException(uint8_t status, std::string serverMessage)
    : QuorixException(fmt::format(
          "{}: {}", net::proto::getErrorStatusName(static_cast<net::proto::QueryStatus>(status)),
          printableText(serverMessage))),
      _status(status),
      _serverMessage(std::move(serverMessage)) {}

// Takes the outcome by mutable reference because a failure moves the error message out of it. On
// success the outcome is left as it was, and the callers go on to read its time.
void requireServerSuccess(net::proto::QueryResult& outcome) {
    if (!outcome.succeeded()) {
        throw ServerErrorException(static_cast<uint8_t>(outcome.status),
                                   std::move(outcome.errorMessage));
    }
}

namespace {

// A number of the calling thread's own, never given to another thread.
uint64_t currentThreadSerial() {
    // Counting starts at 1 because 0 in _callOwner stands for "no owner".
    static std::atomic<uint64_t> next {1};
    // Drawn once per thread, at its first call here. A std::thread::id may be reused after its
    // thread has ended, and a new thread could then pass for the one that opened a stream still
    // holding the call.
    thread_local const uint64_t serial = next.fetch_add(1);
    return serial;
}

}  // namespace

// A stream may be read by threads other than the one that opened it. Each is listed once, so that
// acquireCall() can refuse it: waiting would block the very thread expected to read the stream to
// its end. releaseCall() empties the list.
void PyQuorixClient::noteStreamReader() {
    const uint64_t self = currentThreadSerial();
    const std::lock_guard lock(_callState);
    if (std::find(_streamReaders.begin(), _streamReaders.end(), self) == _streamReaders.end()) {
        _streamReaders.push_back(self);
    }
}

// Claims the client, waits for it, or throws when waiting could block on the calling thread
// itself. Say thread 1 opened a stream and thread 2 reads it: a query on thread 1 matches
// _callOwner and throws, one on thread 2 is found in _streamReaders and throws, and one on thread
// 3 waits until the stream lets go.
void PyQuorixClient::acquireCall(const char* call) {
    const uint64_t self = currentThreadSerial();
    // A thread stores only its own serial here, so a match means that this thread made the claim
    // and nobody has released it. That happens with an open stream, or when Python code run from
    // inside a call, such as a signal handler, uses the client again.
    if (_callOwner.load() == self) {
        if (_streamHolds) {
            throw QuorixException(
                "This client has a query stream open in this thread; close the stream (or read "
                "it to its end) before using the client again");
        }
        throw QuorixException(fmt::format(
            "This client is already running {} in this thread; it cannot be used again until "
            "that returns (a signal handler may call cancel() instead)",
            _runningCall));
    }
    bool acquired;
    {
        const std::lock_guard lock(_callState);
        if (std::find(_streamReaders.begin(), _streamReaders.end(), self) !=
            _streamReaders.end()) {
            throw QuorixException(
                "This client has a query stream open that this thread reads; close the stream "
                "(or read it to its end) before using the client again");
        }
        // Testing and setting under one lock keeps two threads from both finding the client free.
        // If it was busy already, storing true changes nothing.
        acquired = !_callBusy;
        _callBusy = true;
    }
    // waitForCall() locks _callState itself, so it may only be called once the guard above is
    // gone.
    if (!acquired) {
        waitForCall();
    }
    // Written only after the claim has succeeded; until then these fields describe the call of the
    // thread that holds the client.
    _callOwner.store(self);
    _runningCall = call;
}

void PyQuorixClient::waitForCall() {
    // The GIL is released while waiting, so the thread that holds the call is never stuck
    // behind this one; between slices of the wait the signals are looked at, so Ctrl-C still
    // ends a main thread that waits for another thread's query.
    for (;;) {
        bool acquired;
        {
            // Declared before the lock so that it is destroyed after it: the mutex is free again
            // before this thread waits for the GIL. In the other order, a thread holding the GIL
            // and wanting _callState in acquireCall() would deadlock with this one.
            const nb::gil_scoped_release withoutGil;
            std::unique_lock lock(_callState);
            // The predicate is checked again after every wakeup, so a spurious one claims nothing.
            // The flag is then set under the same lock, before another waiter can look at it.
            acquired = _callFree.wait_for(lock, LOCK_WAIT_SLICE, [this] { return !_callBusy; });
            if (acquired) {
                _callBusy = true;
            }
        }
        if (acquired) {
            return;
        }
        // The GIL is held again here. Signals are looked at only when the claim failed, so an
        // exception leaves nothing to release.
        if (PyErr_CheckSignals() != 0) {
            throw nb::python_error();
        }
    }
}

// The owner's fields are reset before _callBusy turns false. Once it is false another thread may
// claim the client and write its own values, which a later reset would wipe out.
void PyQuorixClient::releaseCall() {
    _runningCall = "";
    _streamHolds = false;
    _callOwner.store(0);
    {
        const std::lock_guard lock(_callState);
        // Cleared in the same locked step that frees the client, so no thread can find it free and
        // still be refused as a reader of the ended stream.
        _streamReaders.clear();
        _callBusy = false;
    }
    // One waiter is enough, since only one can take the call. A waiter that misses the
    // notification finds the flag at its next slice.
    _callFree.notify_one();
}

PyQuorixClient::PyQuorixClient(const std::string& host, const std::string& port)
    : _client(std::make_unique<net::proto::QuorixClient>(host, port, &_localMemory,
                                                          IN_BUF_CAPACITY)) {
    _client->setInterruptHandler(runPythonSignalHandlers);
}

PyQuorixClient::~PyQuorixClient() = default;

void PyQuorixClient::connect() {
    // The call is claimed with the GIL held, because waitForCall() releases it itself. Scopes end
    // in reverse, so the GIL is back before the call is released.
    const CallLock lock(*this, "connect()");
    const nb::gil_scoped_release withoutGil;
    _client->connect();
}

void PyQuorixClient::disconnect() {
    const CallLock lock(*this, "disconnect()");
    _client->disconnect();
}

// Takes no CallLock, so it answers at once during another thread's query and does not throw while
// this thread has a stream open.
bool PyQuorixClient::isConnected() const { return _client->isConnected(); }

std::tuple<bool, bool, std::optional<std::string>, std::optional<std::string>,
           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>
PyQuorixClient::tlsSettings() const {
    const net::proto::TlsOptions& tls = _client->getTlsOptions();
    // The five strings share one type and are told apart by position alone: exchanging two would
    // still compile, so the order must match what the caller unpacks.
    return {tls.enabled, tls.verify, tls.caFile, tls.caDir, tls.certFile, tls.keyFile,
            tls.serverName};
}

void PyQuorixClient::setRemoteAddress(const std::string& address) {
    // Here and in the other setters, the lock keeps a setting from changing in the middle of
    // another thread's query. A thread with its own stream open gets an exception instead.
    const CallLock lock(*this, "set_remote_address()");
    _client->setHost(address);
}

void PyQuorixClient::setRemotePort(const std::string& port) {
    const CallLock lock(*this, "set_remote_port()");
    _client->setPort(port);
}

void PyQuorixClient::setGraphName(const std::string& name) {
    const CallLock lock(*this, "set_graph_name()");
    _client->setGraphName(name);
}

void PyQuorixClient::setAuthToken(const std::string& token) {
    const CallLock lock(*this, "set_auth_token()");
    _client->setAuthToken(token);
}

void PyQuorixClient::setTls(bool enabled) {
    const CallLock lock(*this, "set_tls()");
    _client->setTls(enabled);
}

void PyQuorixClient::setTlsVerify(bool enabled) {
    const CallLock lock(*this, "set_tls_verify()");
    _client->setTlsVerify(enabled);
}

void PyQuorixClient::setTlsCaFile(std::optional<std::string> path) {
    const CallLock lock(*this, "set_tls_ca_file()");
    _client->setTlsCaFile(std::move(path));
}

void PyQuorixClient::setTlsCaDir(std::optional<std::string> path) {
    const CallLock lock(*this, "set_tls_ca_dir()");
    _client->setTlsCaDir(std::move(path));
}

void PyQuorixClient::setTlsClientCertificate(std::optional<std::string> certFile,
                                             std::optional<std::string> keyFile) {
    const CallLock lock(*this, "set_tls_client_certificate()");
    _client->setTlsClientCertificate(std::move(certFile), std::move(keyFile));
}

void PyQuorixClient::setTlsServerName(std::optional<std::string> name) {
    const CallLock lock(*this, "set_tls_server_name()");
    _client->setTlsServerName(std::move(name));
}

void PyQuorixClient::setChangeID(uint64_t changeID) {
    const CallLock lock(*this, "set_change_id()");
    _client->setChangeID(changeID);
}

void PyQuorixClient::clearChangeID() {
    const CallLock lock(*this, "clear_change_id()");
    _client->clearChangeID();
}

void PyQuorixClient::setCommitHash(const std::string& commitHash) {
    // Parsed before the lock is taken, so a malformed hash is refused at once, not after another
    // thread's query.
    const CommitHashParse parsed = parseCommitHash(commitHash);
    if (!parsed.ok()) {
        throw QuorixException(fmt::format("Invalid commit hash: {}", parsed.error));
    }
    const CallLock lock(*this, "set_commit_hash()");
    _client->setCommitHash(parsed.value);
}

void PyQuorixClient::clearCommitHash() {
    const CallLock lock(*this, "clear_commit_hash()");
    _client->clearCommitHash();
}

namespace {

// A time bound from Python: None, or seconds that are positive and finite (ValueError else).
void requireSeconds(const char* what, std::optional<double> seconds) {
    // The finiteness test also turns away NaN. So 0.5 passes, 0, -1 and infinity are refused, and
    // None passes without a check.
    if (seconds && !(std::isfinite(*seconds) && *seconds > 0)) {
        throw nb::value_error(fmt::format("Invalid {}: {} (expected a positive number of "
                                          "seconds, or None)",
                                          what, *seconds)
                                  .c_str());
    }
}

}  // namespace

void PyQuorixClient::setTimeout(std::optional<double> seconds) {
    requireSeconds("timeout", seconds);
    const CallLock lock(*this, "set_timeout()");
    _client->setTimeout(seconds);
}

void PyQuorixClient::setConnectTimeout(std::optional<double> seconds) {
    requireSeconds("connect timeout", seconds);
    const CallLock lock(*this, "set_connect_timeout()");
    _client->setConnectTimeout(seconds);
}

void PyQuorixClient::setQueryDeadline(std::optional<double> seconds) {
    requireSeconds("deadline", seconds);
    const CallLock lock(*this, "set_query_deadline()");
    _client->setQueryDeadline(seconds);
}

void PyQuorixClient::setMaxResultBytes(const nb::object& maxBytes) {
    std::optional<uint64_t> limit;
    if (!maxBytes.is_none()) {
        // bool is an int to Python, but never a byte count.
        if (!PyLong_Check(maxBytes.ptr()) || PyBool_Check(maxBytes.ptr())) {
            throw nb::type_error(
                fmt::format("Invalid result limit: expected an int number of bytes or None, got {}",
                            nb::type_name(maxBytes.type()).c_str())
                    .c_str());
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(maxBytes.ptr(), &overflow);
        // -1 is both a legal value and the error mark, so only a pending Python error tells them
        // apart. An int that is too large or too small sets overflow and raises nothing.
        if (value == -1 && PyErr_Occurred() != nullptr) {
            throw nb::python_error();
        }
        // The value counts only when overflow is 0. For -5 it is negative and refused; for -2^70
        // overflow is -1, refused as well; for 2^70 overflow is 1 and the returned -1 is ignored,
        // so the limit becomes the largest uint64_t.
        if (overflow < 0 || (overflow == 0 && value <= 0)) {
            throw nb::value_error(
                fmt::format("Invalid result limit: {} (expected a positive number of bytes, or "
                            "None)",
                            nb::str(maxBytes).c_str())
                    .c_str());
        }
        // Beyond 2^63 - 1 bytes no result can reach the limit anyway.
        limit = overflow > 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(value);
    }
    const CallLock lock(*this, "set_max_result_bytes()");
    _client->setMaxResultBytes(limit);
}

// Takes no CallLock: it has to reach a call that is still running. With the lock, another thread
// would wait for the query it wants to end, and a signal handler in the same thread would get an
// exception.
void PyQuorixClient::cancel() { _client->cancel(); }

bool PyQuorixClient::checkIdleConnection() {
    const CallLock lock(*this, "a connection check");
    return _client->idleConnectionUsable();
}

namespace {

constexpr const char* BATCH_SET_CAPSULE = "quorixproto.batch_set";

std::shared_ptr<const arrow::BatchSet> batchSetOf(const nb::capsule& batches) {
    // The capsule's name is compared first, so a capsule of another kind gives nullptr with a
    // Python error set and is not cast to the wrong type.
    void* pointer = PyCapsule_GetPointer(batches.ptr(), BATCH_SET_CAPSULE);
    if (pointer == nullptr) {
        throw nb::python_error();
    }
    // Returns a copy of the shared pointer, so the batches stay alive for the caller even if
    // Python drops the capsule.
    return *static_cast<std::shared_ptr<const arrow::BatchSet>*>(pointer);
}

constexpr const char* SHARED_LIMIT_CAPSULE = "quorixproto.shared_result_limit";

}  // namespace

nb::capsule PyQuorixClient::sharedResultLimit(uint64_t maxBytes) {
    if (maxBytes == 0) {
        throw nb::value_error("Invalid result limit: 0 (expected a positive number of bytes, or "
                              "None)");
    }
    return nb::capsule(new std::shared_ptr<net::proto::SharedResultLimit>(
                           std::make_shared<net::proto::SharedResultLimit>(maxBytes)),
                       SHARED_LIMIT_CAPSULE, [](void* p) noexcept {
                           delete static_cast<std::shared_ptr<net::proto::SharedResultLimit>*>(p);
                       });
}

nb::tuple PyQuorixClient::queryArrow(const std::string& cypher, const std::string& mixedLists,
                                     nb::object progress, double progressInterval) {
    // The limit is read in a callable because arrowResult() runs it after the CallLock has been
    // taken: a query that had to wait uses the limit in force when it starts.
    return queryArrowCounted(
        cypher, mixedLists,
        [this] { return net::proto::ResultBudget(_client->getMaxResultBytes()); },
        std::move(progress), progressInterval);
}

nb::tuple PyQuorixClient::queryArrowSharing(const std::string& cypher,
                                            const std::string& mixedLists,
                                            const nb::capsule& sharedLimit, nb::object progress,
                                            double progressInterval) {
    void* pointer = PyCapsule_GetPointer(sharedLimit.ptr(), SHARED_LIMIT_CAPSULE);
    if (pointer == nullptr) {
        throw nb::python_error();
    }
    // This copy keeps the limit alive through the query, whatever happens to the capsule while the
    // GIL is released. Capturing it by reference below is enough, as the callable is used only
    // before queryArrowCounted() returns.
    auto shared = *static_cast<std::shared_ptr<net::proto::SharedResultLimit>*>(pointer);
    return queryArrowCounted(
        cypher, mixedLists, [&shared] { return net::proto::ResultBudget(shared); },
        std::move(progress), progressInterval);
}

nb::tuple PyQuorixClient::queryArrowCounted(
    const std::string& cypher, const std::string& mixedLists,
    const std::function<net::proto::ResultBudget()>& makeBudget, nb::object progress,
    double progressInterval) {
    const arrow::MixedLists mixed = arrow::mixedListsNamed(mixedLists);
    const CallLock lock(*this, "a query");
    return arrowResult(
        mixed,
        [&](net::proto::ResultBudget& budget,
            const net::proto::QuorixClient::ColumnarDataframeHandler& each,
            const std::function<void(const net::proto::QueryResult&)>& end,
            net::proto::ColumnarOutput which) {
            return _client->sendColumnarQuery(cypher, budget, each, end, which);
        },
        makeBudget, std::move(progress), progressInterval);
}

nb::tuple PyQuorixClient::arrowResult(arrow::MixedLists mixed, const QueryRun& run,
                                      const std::function<net::proto::ResultBudget()>& makeBudget,
                                      nb::object progress, double progressInterval) {
    // Declared first, so the columns are given back after the builder and the report are gone, yet
    // before the caller's CallLock lets another thread use the same memory.
    const ColumnsReleasedAtEnd release(_localMemory);
    QueryProgress report(std::move(progress), progressInterval, *_client);
    const bool reporting = report.active();

    arrow::BatchSetBuilder builder;
    builder.setMixedLists(mixed);
    // The result limit's count: the decoder's charges and the arrays' meet here.
    net::proto::ResultBudget budget = makeBudget();
    net::proto::QueryResult outcome;
    {
        // Every batch is built natively, as its dataframe is delivered; strings and optional
        // numbers are decoded straight into the buffers their arrays take over.
        const nb::gil_scoped_release withoutGil;
        const ProgressBetweenMessages reportsHung(*_client, report);
        if (budget.limit()) {
            builder.setCharge([&budget](uint64_t bytes) { budget.charge(bytes); });
        }
        outcome = run(
            budget,
            [&](const db::Dataframe* delivered, net::proto::ColumnarColumns& columnar) {
                if (reporting) {
                    // Counted before builder.add(), which is handed the columnar columns by move;
                    // afterwards they can no longer be relied on for the row count.
                    report.addDataframe(net::proto::dataframeRows(*delivered, columnar));
                }
                builder.add(delivered, std::move(columnar));
            },
            [&](const net::proto::QueryResult& response) {
                // The list values' arrays, whose types depend on every batch, are built by
                // finish(): what they take is charged while the limit still counts.
                if (!response.failed) {
                    // A failed response is charged nothing here: requireServerSuccess() raises its
                    // error below, and finish() is not reached.
                    builder.chargeFinish();
                }
            },
            net::proto::ColumnarOutput::All);
    }
    requireServerSuccess(outcome);
    const std::shared_ptr<const arrow::BatchSet> set = builder.finish(outcome.time);

    nb::dict dtypes;
    nb::list names;
    for (const arrow::ColumnInfo& column : set->columns) {
        // The length is passed because a column name is a view that need not end in a null
        // character. Two columns of the same name share one dtypes entry, where the later type
        // wins; the names list keeps both, in order.
        dtypes[nb::str(column.name.data(), column.name.size())] = nb::str(column.dtype.c_str());
        names.append(nb::str(column.name.data(), column.name.size()));
    }
    // The capsule owns a shared pointer on the heap, not the set itself: dropping the capsule
    // gives up one reference, and exported streams can hold others.
    nb::capsule batches(new std::shared_ptr<const arrow::BatchSet>(set), BATCH_SET_CAPSULE,
                        [](void* p) noexcept {
                            delete static_cast<std::shared_ptr<const arrow::BatchSet>*>(p);
                        });
    report.finishHoldingGil();
    return nb::make_tuple(batches, nb::float_(static_cast<double>(outcome.time)), dtypes,
                          nb::int_(set->rows), names);
}

nb::object PyQuorixClient::arrowStreamOf(const nb::capsule& batches) {
    // The unique_ptr frees the struct if the export throws; after that arrowCapsule() takes it
    // over.
    auto stream = std::make_unique<ArrowArrayStream>();
    arrow::exportStream(batchSetOf(batches), stream.get());
    return arrowCapsule(std::move(stream), "arrow_array_stream");
}

nb::object PyQuorixClient::arrowSchemaOf(const nb::capsule& batches) {
    auto schema = std::make_unique<ArrowSchema>();
    // The temporary pointer from batchSetOf() lives until the end of this statement, so the set
    // cannot go away while its schema is exported.
    arrow::exportSchema(*batchSetOf(batches), schema.get());
    return arrowCapsule(std::move(schema), "arrow_schema");
}

nanobind::dict PyQuorixClient::query(const std::string& cypher, nb::object progress,
                                     double progressInterval) {
    const CallLock lock(*this, "a query");
    return rowsResult(
        [&](net::proto::ResultBudget& budget,
            const net::proto::QuorixClient::ColumnarDataframeHandler& each,
            const std::function<void(const net::proto::QueryResult&)>& end,
            net::proto::ColumnarOutput which) {
            return _client->sendColumnarQuery(cypher, budget, each, end, which);
        },
        std::move(progress), progressInterval);
}

nanobind::dict PyQuorixClient::rowsResult(const QueryRun& run, nb::object progress,
                                          double progressInterval) {
    // Declared first (after the caller's lock) so that it runs last: after the result dataframe
    // and its manager are gone.
    const ColumnsReleasedAtEnd release(_localMemory);
    QueryProgress report(std::move(progress), progressInterval, *_client);
    const bool reporting = report.active();

    std::vector<std::string> names;  // owns the result columns' names
    // Locals are destroyed in reverse order: the result goes before its manager, and both before
    // the names that the result's columns refer to.
    db::DataframeManager manager;
    db::Dataframe result;
    // The string columns' rows, decoded into offsets and characters (the str objects are made
    // straight from them), a part per dataframe.
    ColumnarParts stringParts;
    bool resultColumnsExist = false;
    size_t resultRows = 0;

    net::proto::ResultBudget budget(_client->getMaxResultBytes());
    net::proto::QueryResult outcome;
    {
        // Sending, waiting and decoding touch no Python object; the accumulation of delivered
        // dataframes is native too.
        const nb::gil_scoped_release withoutGil;
        const ProgressBetweenMessages reportsHung(*_client, report);
        outcome = run(
            budget,
            [&](const db::Dataframe* delivered, net::proto::ColumnarColumns& columnar) {
                // The Python objects the result will become count against the limit too
                // (estimated only under a limit: it reads every string).
                if (budget.limit()) {
                    // Charged before the rows are appended, so a dataframe that would exceed the
                    // limit ends the query before the result grows by it. The last argument is
                    // true for the first dataframe only.
                    budget.charge(pythonObjectBytes(*delivered, columnar, !resultColumnsExist));
                }
                if (!resultColumnsExist) {
                    // The first dataframe delivered sets the result's columns, and later ones are
                    // only appended. If none arrives, the result keeps no columns and resultRows
                    // stays 0.
                    initResultColumns(delivered, &result, &manager, &_localMemory, &names);
                    resultColumnsExist = true;
                }
                // Before its rows are taken.
                const size_t rows = net::proto::dataframeRows(*delivered, columnar);
                // Dataframes of 1000, 1000 and 200 rows give 2200. The total is kept apart from
                // the result because string columns are collected in stringParts and not in its
                // columns.
                resultRows += rows;
                if (reporting) {
                    report.addDataframe(rows);
                }
                appendDataframe(delivered, &result);
                takeColumnarParts(columnar, &stringParts);
            },
            {}, net::proto::ColumnarOutput::Strings);
    }

    // The GIL is held again here. Rows gathered before the server reported its failure are dropped
    // with the locals, so a partial result is never returned.
    requireServerSuccess(outcome);
    nanobind::dict converted = withTextErrorsAsInvalidText(
        [&] { return dataframeToNumpy(&result, resultRows, &stringParts); });
    converted["time"] = nanobind::float_(static_cast<double>(outcome.time));
    // Comes after the conversion, so a query whose text cannot be converted raises without a
    // closing progress report.
    report.finishHoldingGil();
    return converted;
}

}  // namespace pybindings
