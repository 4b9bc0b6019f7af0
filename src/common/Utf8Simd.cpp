// UTF-8 validation 32 bytes at a time with AVX2, for CPUs that have it (chosen at run time; the
// package is built for the x86-64 baseline). Each byte is checked against the one to three bytes
// before it with three table lookups, as Keiser and Lemire describe in "Validating UTF-8 In Less
// Than One Instruction Per Byte" (2021): the high and low nibble of the previous byte and the
// high nibble of this byte each select the set of errors their combination could be; a byte
// pair is wrong when all three agree on one. Whether a continuation byte is the second, third or
// fourth of its sequence is checked against the lead two or three bytes back. There are no
// branches per byte, so text that mixes ASCII and multibyte sequences costs what ASCII costs.

#include "common/Utf8.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace common::utf8::detail {

namespace {

// What a pair of bytes (the previous one, this one) can be wrong about; one bit each.
constexpr uint8_t TOO_SHORT = 1 << 0;       // a lead byte followed by ASCII or another lead
constexpr uint8_t TOO_LONG = 1 << 1;        // ASCII followed by a continuation byte
constexpr uint8_t OVERLONG_3 = 1 << 2;      // E0 80-9F
constexpr uint8_t TOO_LARGE = 1 << 3;       // F4 90-BF, or F5-FF and a continuation byte
constexpr uint8_t SURROGATE = 1 << 4;       // ED A0-BF
constexpr uint8_t OVERLONG_2 = 1 << 5;      // C0 or C1 and a continuation byte
constexpr uint8_t TOO_LARGE_1000 = 1 << 6;  // F5-FF 80-8F
constexpr uint8_t OVERLONG_4 = 1 << 6;      // F0 80-8F
constexpr uint8_t TWO_CONTS = 1 << 7;       // a continuation byte after a continuation byte
constexpr uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

#define QUORIX_AVX2 __attribute__((target("avx2")))

// A 16-entry table, in both 128-bit lanes, for _mm256_shuffle_epi8.
QUORIX_AVX2 inline __m256i table(uint8_t e0, uint8_t e1, uint8_t e2, uint8_t e3, uint8_t e4,
                                  uint8_t e5, uint8_t e6, uint8_t e7, uint8_t e8, uint8_t e9,
                                  uint8_t e10, uint8_t e11, uint8_t e12, uint8_t e13,
                                  uint8_t e14, uint8_t e15) {
    const auto c = [](uint8_t value) { return static_cast<char>(value); };
    return _mm256_setr_epi8(c(e0), c(e1), c(e2), c(e3), c(e4), c(e5), c(e6), c(e7), c(e8),
                            c(e9), c(e10), c(e11), c(e12), c(e13), c(e14), c(e15), c(e0), c(e1),
                            c(e2), c(e3), c(e4), c(e5), c(e6), c(e7), c(e8), c(e9), c(e10),
                            c(e11), c(e12), c(e13), c(e14), c(e15));
}

// The 32 bytes that start `n` bytes before `input`, `previous` being the block before it.
template <int N>
QUORIX_AVX2 inline __m256i bytesBefore(__m256i input, __m256i previous) {
    // Lanes: [previous high half, input low half], then each lane shifted together with input.
    const __m256i straddle = _mm256_permute2x128_si256(previous, input, 0x21);
    return _mm256_alignr_epi8(input, straddle, 16 - N);
}

QUORIX_AVX2 inline __m256i highNibbles(__m256i bytes) {
    return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// The error bits of the 32 bytes of `input`, each checked against the bytes before it.
QUORIX_AVX2 inline __m256i blockErrors(__m256i input, __m256i previous) {
    const __m256i byte1High = table(
        TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
        TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
        TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
    constexpr uint8_t LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;
    const __m256i byte1Low = table(
        CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
        CARRY | TOO_LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE,
        LARGE | SURROGATE, LARGE, LARGE);
    constexpr uint8_t CONTINUATION = TOO_LONG | OVERLONG_2 | TWO_CONTS;
    const __m256i byte2High = table(
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
        CONTINUATION | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4, CONTINUATION | OVERLONG_3 | TOO_LARGE,
        CONTINUATION | SURROGATE | TOO_LARGE, CONTINUATION | SURROGATE | TOO_LARGE, TOO_SHORT,
        TOO_SHORT, TOO_SHORT, TOO_SHORT);

    const __m256i previous1 = bytesBefore<1>(input, previous);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(byte1High, highNibbles(previous1)),
                         _mm256_shuffle_epi8(byte1Low,
                                             _mm256_and_si256(previous1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(byte2High, highNibbles(input)));

    // A continuation byte two bytes after a lead of three or four bytes, or three bytes after
    // a lead of four, must be there: only then may it follow a continuation byte (TWO_CONTS).
    const __m256i thirdByte = _mm256_subs_epu8(bytesBefore<2>(input, previous),
                                               _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourthByte = _mm256_subs_epu8(bytesBefore<3>(input, previous),
                                                _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i mustContinue = _mm256_and_si256(_mm256_or_si256(thirdByte, fourthByte),
                                                  _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(mustContinue, special);
}

// Nonzero when the block ends inside a sequence: a lead of two bytes in its last byte, of three
// in its last two, of four in its last three.
QUORIX_AVX2 inline __m256i endsIncomplete(__m256i input) {
    const auto c = [](int value) { return static_cast<char>(value); };
    const __m256i highest = _mm256_setr_epi8(
        c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255),
        c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(255),
        c(255), c(255), c(255), c(255), c(255), c(255), c(255), c(0xF0 - 1), c(0xE0 - 1),
        c(0xC0 - 1));
    return _mm256_subs_epu8(input, highest);
}

// What validation carries from one block to the next.
struct Validation {
    __m256i errors;
    __m256i previous;            // the block before
    __m256i previousIncomplete;  // nonzero when it ended inside a sequence
};

QUORIX_AVX2 inline void validateBlock(Validation& state, __m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {
        // ASCII: valid after any complete sequence, never after a cut one.
        state.errors = _mm256_or_si256(state.errors, state.previousIncomplete);
        state.previousIncomplete = _mm256_setzero_si256();
    } else {
        state.errors = _mm256_or_si256(state.errors, blockErrors(input, state.previous));
        state.previousIncomplete = endsIncomplete(input);
    }
    state.previous = input;
}

}  // namespace

QUORIX_AVX2 bool isValidAvx2(const unsigned char* data, size_t size) {
    Validation state {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        validateBlock(state, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at)));
        if ((at & 0x3FF) == 0x3E0 && !_mm256_testz_si256(state.errors, state.errors)) {
            return false;  // every 1 KiB: no need to read on past an error
        }
    }
    if (at < size) {
        // The rest, followed by zeros (ASCII): a sequence cut by the end is then one cut short.
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, data + at, size - at);
        validateBlock(state, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    const __m256i errors = _mm256_or_si256(state.errors, state.previousIncomplete);
    return _mm256_testz_si256(errors, errors) != 0;
}

bool hasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

}  // namespace common::utf8::detail

#else

namespace common::utf8::detail {

bool isValidAvx2(const unsigned char*, size_t) { return false; }
bool hasAvx2() { return false; }

}  // namespace common::utf8::detail

#endif
