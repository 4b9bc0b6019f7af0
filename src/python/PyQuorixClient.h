#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "net/quorix_proto_client/QuorixClient.h"
#include "storage/memory/LocalMemory.h"

namespace pybindings {

// The native object behind one Python QuorixProtoClient. The column memory comes first so that
// it outlives the transport client: destruction closes the connection, then frees the columns.
class PyQuorixClient {
public:
    PyQuorixClient(const std::string& host, const std::string& port);
    ~PyQuorixClient();

    PyQuorixClient(const PyQuorixClient&) = delete;
    PyQuorixClient& operator=(const PyQuorixClient&) = delete;
    PyQuorixClient(PyQuorixClient&&) = delete;
    PyQuorixClient& operator=(PyQuorixClient&&) = delete;

    void connect();
    void disconnect();
    bool isConnected() const;
    void setRemoteAddress(const std::string& address);
    void setRemotePort(const std::string& port);
    void setGraphName(const std::string& name);
    void setAuthToken(const std::string& token);
    void setChangeID(uint64_t changeID);
    void clearChangeID();
    // Parses the text first; a bad text raises and leaves the stored hash as it was.
    void setCommitHash(const std::string& commitHash);
    void clearCommitHash();
    // Runs one query and returns {"data", "dtypes", "time"}; a server-reported failure raises.
    nanobind::dict query(const std::string& cypher);

private:
    // Capacity of the buffer that holds one message payload; bounds a message's size.
    static constexpr size_t IN_BUF_CAPACITY = 1048576;

    db::LocalMemory _localMemory;
    std::unique_ptr<net::proto::QuorixClient> _client;
};

}  // namespace pybindings
