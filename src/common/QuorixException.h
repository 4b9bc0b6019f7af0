#pragma once

#include <exception>
#include <string>

// Run-time errors: bad input, network, HTTP and protocol failures, errors reported by the
// server. At the Python boundary it becomes a RuntimeError carrying what().
class QuorixException : public std::exception {
public:
    QuorixException();
    explicit QuorixException(std::string&& message);
    ~QuorixException() override;

    const char* what() const noexcept override;

private:
    std::string _message;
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
