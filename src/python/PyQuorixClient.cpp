#include "python/PyQuorixClient.h"

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "python/CommitHash.h"

namespace pybindings {

PyQuorixClient::PyQuorixClient(const std::string& host, const std::string& port)
    : _client(std::make_unique<net::proto::QuorixClient>(host, port, &_localMemory,
                                                          IN_BUF_CAPACITY)) {}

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

}  // namespace pybindings
