#pragma once

#include <cstdint>
#include <string_view>

namespace pybindings {

// Outcome of parsing a commit hash given as text: a value, or one of three error texts.
struct CommitHashParse {
    uint64_t value {0};
    const char* error {nullptr};  // null on success

    bool ok() const { return error == nullptr; }
};

// "head" gives all bits set; otherwise the text is hexadecimal digits only (either case,
// leading zeros allowed) with at most 64 significant bits. No sign, prefix or whitespace.
CommitHashParse parseCommitHash(std::string_view text);

}  // namespace pybindings
