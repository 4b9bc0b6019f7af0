#include "binding/CommitHash.h"

#include <bit>

namespace pybindings {

namespace {

constexpr const char* INVALID_HASH = "Invalid hash value";
constexpr const char* TOO_LARGE = "Too large hash value";
constexpr const char* INVALID_CHARS = "String contains invalid characters";

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

CommitHashParse parseCommitHash(std::string_view text) {
    if (text == "head") {
        return {~uint64_t{0}, nullptr};
    }

    size_t pos = 0;
    while (pos < text.size() && text[pos] == '0') {
        ++pos;
    }
    const bool skippedZeros = pos > 0;
    if (skippedZeros && pos == text.size()) {
        return {0, nullptr};
    }
    if (pos == text.size() || hexDigitValue(text[pos]) < 0) {
        // Zeros followed by something else ("0x1f") is a number with junk after it.
        return {0, skippedZeros ? INVALID_CHARS : INVALID_HASH};
    }

    size_t end = pos;
    while (end < text.size() && hexDigitValue(text[end]) >= 0) {
        ++end;
    }
    // The first digit is not zero, so its leading zero bits within its nibble are known.
    const auto firstDigit = static_cast<unsigned>(hexDigitValue(text[pos]));
    const size_t significantBits =
        4 * (end - pos) - static_cast<size_t>(std::countl_zero(firstDigit) - 28);
    if (significantBits > 64) {
        return {0, TOO_LARGE};
    }

    uint64_t value = 0;
    for (size_t i = pos; i < end; ++i) {
        value = (value << 4) | static_cast<uint64_t>(hexDigitValue(text[i]));
    }
    if (end != text.size()) {
        return {0, INVALID_CHARS};
    }
    return {value, nullptr};
}

}  // namespace pybindings
