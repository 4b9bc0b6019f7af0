#pragma once

#include <string>

#include <fmt/format.h>

#include "common/QuorixException.h"

// Where a check lives, as it appears in the check's message. Every check names its site
// explicitly (a source path and a line number chosen once and kept beside the check), so that
// editing a file never changes a message that users and tests see.
struct CheckSite {
    const char* path;
    unsigned int line;
};

// Throws FatalException with
// "Internal Error: The assertion '<condition>' failed at <file>:<line>\n<message>\n".
[[noreturn]] void __vexAssertImpl(const char* file, unsigned int line, const char* condition,
                                  std::string&& message);

// vexAssert(condition, site, format, args...): when `condition` does not hold, formats the
// message with {fmt} (always through the formatter, so literal braces must be doubled) and
// raises the internal assertion for `site` with the condition text as written.
#define vexAssert(condition, site, ...)                                                   \
    do {                                                                                  \
        if (!(condition)) [[unlikely]] {                                                  \
            const CheckSite vexAssertSite_ = (site);                                      \
            __vexAssertImpl(vexAssertSite_.path, vexAssertSite_.line, #condition,         \
                            ::fmt::format(__VA_ARGS__));                                  \
        }                                                                                 \
    } while (false)
