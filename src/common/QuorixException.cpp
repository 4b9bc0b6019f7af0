/*
 * Builds the text that what() returns and keeps it inside the exception object, so the returned
 * pointer is good for as long as that object lives.
 */
#include "common/QuorixException.h"

#include <utility>

#include <fmt/format.h>

QuorixException::QuorixException()
    : _message("Something went wrong in Quorix, stopping here") {}

QuorixException::QuorixException(std::string&& message, ErrorKind kind)
    : _message(std::move(message)), _kind(kind) {}

QuorixException::~QuorixException() = default;

const char* QuorixException::what() const noexcept { return _message.c_str(); }

FatalException::FatalException() : _message("Fatal exception: logic error.") {}

FatalException::FatalException(std::string&& message) : _message(std::move(message)) {}

FatalException::~FatalException() = default;

const char* FatalException::what() const noexcept { return _message.c_str(); }

// The base is initialised before the members, so the message is formatted from statusCode while it
// still holds its text, before the move into _statusCode empties it.
HttpStatusException::HttpStatusException(std::string statusCode, std::string reason,
                                         std::optional<std::string> retryAfter)
    : QuorixException(fmt::format("Server returned HTTP {}", statusCode)),
      _statusCode(std::move(statusCode)),
      _reason(std::move(reason)),
      _retryAfter(std::move(retryAfter)) {}

HttpStatusException::~HttpStatusException() = default;
