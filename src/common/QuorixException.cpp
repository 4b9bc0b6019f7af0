#include "common/QuorixException.h"

#include <utility>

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
