#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

// What went wrong, as far as an application can act on it. Python raises one error class per
// kind; the message stays the same whatever the kind.
enum class ErrorKind : uint8_t {
    General,     // bad settings or arguments, results that cannot be converted, internal errors
    Connection,  // resolving, connecting, sending or receiving failed, or the peer hung up
    Timeout,     // a wait for the server outlasted the client's timeout (a Connection kind)
    Cancelled,   // cancel() ended the call (a Connection kind)
    Tls,         // the TLS handshake failed, or TLS broke the connection (a Connection kind)
    Protocol,    // the server's response broke the protocol
    ResultTooLarge,  // the result would outgrow the memory limit the caller set
    InvalidText,     // a string or name from the server is not valid UTF-8 (a Protocol kind)
};

// Run-time errors: bad input, network, HTTP and protocol failures, errors reported by the
// server. At the Python boundary it becomes a RuntimeError (a subclass chosen by its kind)
// carrying what().
class QuorixException : public std::exception {
public:
    QuorixException();
    explicit QuorixException(std::string&& message, ErrorKind kind = ErrorKind::General);
    ~QuorixException() override;

    const char* what() const noexcept override;

    ErrorKind kind() const noexcept { return _kind; }
    // Lets the code that knows the context (the query driver: everything that goes wrong while
    // a response is decoded was caused by the server's bytes) classify an error on its way up
    // without changing its type or message.
    void setKind(ErrorKind kind) noexcept { _kind = kind; }

private:
    std::string _message;
    ErrorKind _kind {ErrorKind::General};
};

// Violated internal invariants: failed assertions and column operations that a column class
// does not support. Carries its own message; what() never returns the base's default text.
class FatalException : public QuorixException {
public:
    FatalException();
    explicit FatalException(std::string&& message);
    ~FatalException() override;

    const char* what() const noexcept override;

private:
    std::string _message;
};

// The server answered a query with an HTTP status other than 200: "Server returned HTTP 503".
// Carries the status code (its digits without leading zeros: a code of any length) and the
// reason phrase as the server sent them, and the value of its Retry-After field, if any (when a
// refused query may be sent again).
class HttpStatusException : public QuorixException {
public:
    HttpStatusException(std::string statusCode, std::string reason,
                        std::optional<std::string> retryAfter = std::nullopt);
    ~HttpStatusException() override;

    const std::string& statusCode() const { return _statusCode; }
    const std::string& reason() const { return _reason; }
    const std::optional<std::string>& retryAfter() const { return _retryAfter; }

private:
    std::string _statusCode;
    std::string _reason;
    std::optional<std::string> _retryAfter;
};

// A failure of the connection itself; the client is disconnected when it reaches the caller.
inline QuorixException connectionError(std::string&& message) {
    return QuorixException(std::move(message), ErrorKind::Connection);
}

// A response that breaks the protocol; the client is disconnected when it reaches the caller.
inline QuorixException protocolError(std::string&& message) {
    return QuorixException(std::move(message), ErrorKind::Protocol);
}
