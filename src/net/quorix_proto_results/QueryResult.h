#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace net::proto {

// Status code of a query as the server reports it in an ERROR message. The client only
// transports these; it never produces one other than OK itself.
enum class QueryStatus : uint8_t {
    OK = 0,
    GRAPH_NOT_FOUND = 1,
    PARSE_ERROR = 2,
    ANALYZE_ERROR = 3,
    PLAN_ERROR = 4,
    EXEC_ERROR = 5,
    COMMIT_NOT_FOUND = 6,
    COMMIT_NOT_LOADED = 7,
    CHANGE_NOT_FOUND = 8,
};

// Names of the status codes, indexed by code. A server may send a code beyond the table.
inline constexpr std::array<std::string_view, 9> QUERY_STATUS_NAMES {
    "OK",         "GRAPH_NOT_FOUND",  "PARSE_ERROR",       "ANALYZE_ERROR",    "PLAN_ERROR",
    "EXEC_ERROR", "COMMIT_NOT_FOUND", "COMMIT_NOT_LOADED", "CHANGE_NOT_FOUND",
};

// What a code without a name in the table is called in messages.
inline constexpr std::string_view UNKNOWN_QUERY_STATUS_NAME = "UNKNOWN_ERROR";

constexpr std::string_view getQueryStatusName(QueryStatus status) {
    const auto code = static_cast<size_t>(status);
    return code < QUERY_STATUS_NAMES.size() ? QUERY_STATUS_NAMES[code] : UNKNOWN_QUERY_STATUS_NAME;
}

// The name of a failed query's status: an ERROR message always means failure, so its status 0
// (OK) is called UNKNOWN_ERROR, as is any code beyond the table.
constexpr std::string_view getErrorStatusName(QueryStatus status) {
    return status == QueryStatus::OK ? UNKNOWN_QUERY_STATUS_NAME : getQueryStatusName(status);
}

// Outcome of one query: the last ERROR message's status and text (else OK and empty), and the
// server's query time from the END message (0 when none arrived).
struct QueryResult {
    QueryStatus status {QueryStatus::OK};
    bool failed {false};  // an ERROR message arrived (whatever its status byte)
    std::string errorMessage;
    float time {0.0f};

    // The server ran the query: no ERROR message came, and its status is OK.
    bool succeeded() const { return !failed && status == QueryStatus::OK; }
};

}  // namespace net::proto
