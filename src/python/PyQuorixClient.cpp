#include "python/PyQuorixClient.h"

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "python/CommitHash.h"
#include "python/ResultConversion.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

namespace pybindings {

namespace {

// Run when a blocking socket call was interrupted by a signal: lets Python run its signal
// handlers, and abandons the call with the handler's exception (KeyboardInterrupt for Ctrl-C).
void runPythonSignalHandlers() {
    if (PyErr_CheckSignals() != 0) {
        throw nanobind::python_error();
    }
}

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

}  // namespace

PyQuorixClient::PyQuorixClient(const std::string& host, const std::string& port)
    : _client(std::make_unique<net::proto::QuorixClient>(host, port, &_localMemory,
                                                          IN_BUF_CAPACITY)) {
    _client->setInterruptHandler(runPythonSignalHandlers);
}

PyQuorixClient::~PyQuorixClient() = default;

void PyQuorixClient::connect() { _client->connect(); }

void PyQuorixClient::disconnect() { _client->disconnect(); }

bool PyQuorixClient::isConnected() const { return _client->isConnected(); }

void PyQuorixClient::setRemoteAddress(const std::string& address) { _client->setHost(address); }

void PyQuorixClient::setRemotePort(const std::string& port) { _client->setPort(port); }

void PyQuorixClient::setGraphName(const std::string& name) { _client->setGraphName(name); }

void PyQuorixClient::setAuthToken(const std::string& token) { _client->setAuthToken(token); }

void PyQuorixClient::setChangeID(uint64_t changeID) { _client->setChangeID(changeID); }

void PyQuorixClient::clearChangeID() { _client->clearChangeID(); }

void PyQuorixClient::setCommitHash(const std::string& commitHash) {
    const CommitHashParse parsed = parseCommitHash(commitHash);
    if (!parsed.ok()) {
        throw QuorixException(fmt::format("Invalid commit hash: {}", parsed.error));
    }
    _client->setCommitHash(parsed.value);
}

void PyQuorixClient::clearCommitHash() { _client->clearCommitHash(); }

nanobind::dict PyQuorixClient::query(const std::string& cypher) {
    // Declared first so that it runs last: after the result dataframe and its manager are gone.
    const ColumnsReleasedAtEnd release(_localMemory);

    std::vector<std::string> names;  // owns the result columns' names
    db::DataframeManager manager;
    db::Dataframe result;
    bool resultColumnsExist = false;

    const net::proto::QueryResult outcome =
        _client->sendQuery(cypher, [&](const db::Dataframe* delivered) {
            if (!resultColumnsExist) {
                initResultColumns(delivered, &result, &manager, &_localMemory, &names);
                resultColumnsExist = true;
            }
            appendDataframe(delivered, &result);
        });

    if (outcome.status != net::proto::QueryStatus::OK) {
        throw QuorixException(fmt::format("{}: {}", net::proto::getQueryStatusName(outcome.status),
                                          outcome.errorMessage));
    }
    nanobind::dict converted = dataframeToNumpy(&result);
    converted["time"] = nanobind::float_(static_cast<double>(outcome.time));
    return converted;
}

}  // namespace pybindings
