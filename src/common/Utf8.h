#pragma once

// UTF-8 validation, fast on ASCII: text is read sixteen bytes at a time (SSE2, which every x86-64
// has; two 8-byte words elsewhere) while no byte has its top bit set, and only the multibyte
// sequences are decoded one by one. A sequence is valid as the Unicode standard defines it (its
// table 3-7 of well-formed byte sequences): no overlong form, no surrogate (U+D800-U+DFFF),
// nothing above U+10FFFF, no sequence cut short.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace common::utf8 {

namespace detail {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

inline uint64_t loadWord(const unsigned char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

// The length of the valid multibyte sequence that starts at `at` (its lead byte is not ASCII),
// or 0 when no valid sequence starts there. `end` bounds the bytes that may be read.
inline size_t sequenceLength(const unsigned char* at, const unsigned char* end) {
    const unsigned char lead = at[0];
    const auto left = static_cast<size_t>(end - at);
    const auto isContinuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
    if (lead < 0xE0) {
        // 80-BF continue a sequence, C0 and C1 could only start overlong ones.
        return lead >= 0xC2 && left >= 2 && isContinuation(at[1]) ? 2 : 0;
    }
    if (lead < 0xF0) {
        if (left < 3) {
            return 0;
        }
        // E0 would be overlong below A0; ED above 9F would encode a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return at[1] >= low && at[1] <= high && isContinuation(at[2]) ? 3 : 0;
    }
    if (lead <= 0xF4 && left >= 4) {
        // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return at[1] >= low && at[1] <= high && isContinuation(at[2]) && isContinuation(at[3])
                   ? 4
                   : 0;
    }
    return 0;  // F5-FF would pass U+10FFFF, or the sequence is cut short
}

}  // namespace detail

namespace detail {

// The number of ASCII bytes at the start of the 16 bytes at `at` (16 when all are).
inline unsigned asciiBytesInBlock(const unsigned char* at) {
#if defined(__SSE2__)
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
    return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
#else
    const uint64_t first = loadWord(at) & HIGH_BITS;
    if (first != 0) {
        return static_cast<unsigned>(__builtin_ctzll(first) / 8);
    }
    const uint64_t second = loadWord(at + 8) & HIGH_BITS;
    return second == 0 ? 16 : 8 + static_cast<unsigned>(__builtin_ctzll(second) / 8);
#endif
}

}  // namespace detail

// The offset of the first byte of `text` that does not begin (or complete) a valid sequence,
// or text.size() when all of it is valid UTF-8. ASCII goes 16 bytes at a time; a run of
// multibyte sequences is decoded one sequence after another until the next ASCII byte.
inline size_t validPrefixLength(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* at = begin;
    const unsigned char* end = begin + text.size();
    while (end - at >= 16) {
        const unsigned ascii = detail::asciiBytesInBlock(at);
        at += ascii;
        if (ascii == 16) {
            continue;
        }
        do {
            const size_t length = detail::sequenceLength(at, end);
            if (length == 0) {
                return static_cast<size_t>(at - begin);
            }
            at += length;
        } while (at < end && *at >= 0x80);
    }
    while (at < end) {
        if (*at < 0x80) {
            ++at;
            continue;
        }
        const size_t length = detail::sequenceLength(at, end);
        if (length == 0) {
            return static_cast<size_t>(at - begin);
        }
        at += length;
    }
    return text.size();
}

namespace detail {

// Whether the CPU runs AVX2, and the validation that uses it (Utf8Simd.cpp); only to be called
// when hasAvx2().
bool hasAvx2();
bool isValidAvx2(const unsigned char* data, size_t size);

// Below this size the per-call set-up of the AVX2 validation costs more than it saves.
constexpr size_t SIMD_MIN_SIZE = 64;

}  // namespace detail

// Whether all of `text` is valid UTF-8. Long texts go 32 bytes at a time through AVX2 when the
// CPU has it (the same answer, whatever the mix of ASCII and multibyte sequences); the rest as
// validPrefixLength() goes.
inline bool isValid(std::string_view text) {
    if (text.size() >= detail::SIMD_MIN_SIZE && detail::hasAvx2()) {
        return detail::isValidAvx2(reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
    return validPrefixLength(text) == text.size();
}

// Whether every byte of `text` is ASCII (below 0x80). Short texts, the common case, are read as
// two overlapping words (or halves of words) rather than byte by byte.
inline bool isAscii(std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    if (size >= 8) {
        uint64_t high = detail::loadWord(at + size - 8);
        for (size_t i = 0; i + 8 <= size; i += 8) {
            high |= detail::loadWord(at + i);
        }
        return (high & detail::HIGH_BITS) == 0;
    }
    if (size >= 4) {
        uint32_t first;
        uint32_t last;
        std::memcpy(&first, at, 4);
        std::memcpy(&last, at + size - 4, 4);
        return ((first | last) & 0x80808080u) == 0;
    }
    unsigned high = 0;
    for (size_t i = 0; i < size; ++i) {
        high |= at[i];
    }
    return (high & 0x80u) == 0;
}

// A byte that continues a multibyte sequence (10xxxxxx): no valid string starts with one.
inline bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The first of `rows` strings, string i being chars[offsets[i], offsets[i + 1]), that is not
// valid UTF-8; nullopt when all are. The buffer is validated once as a whole and each string is
// checked to start on a sequence's first byte: in a valid buffer every byte that is no
// continuation byte starts a sequence, so every string is then a run of whole sequences. Only
// when that fails are the strings validated one by one, to name the first bad one.
template <typename Offset>
std::optional<size_t> firstInvalidString(const char* chars, const Offset* offsets, size_t rows) {
    if (rows == 0) {
        return std::nullopt;
    }
    const auto first = static_cast<size_t>(offsets[0]);
    const auto total = static_cast<size_t>(offsets[rows]);
    const std::string_view all(chars + first, total - first);
    if (isValid(all)) {
        // Offsets never decrease: the strings that start inside the buffer come first.
        unsigned continuationStarts = 0;
        for (size_t row = 0; row < rows && static_cast<size_t>(offsets[row]) < total; ++row) {
            continuationStarts |= isContinuationByte(chars[offsets[row]]) ? 1u : 0u;
        }
        if (continuationStarts == 0) {
            return std::nullopt;
        }
    }
    for (size_t row = 0; row < rows; ++row) {
        const auto start = static_cast<size_t>(offsets[row]);
        const auto length = static_cast<size_t>(offsets[row + 1]) - start;
        if (!isValid(std::string_view(chars + start, length))) {
            return row;
        }
    }
    return std::nullopt;  // not reached: some string is invalid when the whole is
}

// `text` for a message: valid UTF-8 stays as it is, except that control characters, backslashes
// and bytes outside valid sequences are written as escapes (\n, \\, \x00, \xff), so that any
// bytes read unambiguously.
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const size_t length = detail::sequenceLength(
                reinterpret_cast<const unsigned char*>(text.data()) + at,
                reinterpret_cast<const unsigned char*>(text.data()) + text.size());
            if (length > 0) {
                out.append(text.substr(at, length));
                at += length;
                continue;
            }
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        } else if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        } else {
            out += static_cast<char>(byte);
        }
        ++at;
    }
    return out;
}

}  // namespace common::utf8
