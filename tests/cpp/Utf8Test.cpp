#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/Utf8.h"

namespace {

using common::utf8::firstInvalidString;
using common::utf8::isAscii;
using common::utf8::isValid;
using common::utf8::printable;
using common::utf8::validPrefixLength;

// An independent validator, written from the definition rather than from the table of byte
// ranges: decode a code point from the bit pattern of its lead byte, then refuse the forms the
// standard excludes (a longer form than the code point needs, surrogates, beyond U+10FFFF).
size_t referencePrefix(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length;
        uint32_t point;
        if (lead < 0x80) {
            length = 1, point = lead;
        } else if ((lead >> 5) == 0x6) {
            length = 2, point = lead & 0x1F;
        } else if ((lead >> 4) == 0xE) {
            length = 3, point = lead & 0x0F;
        } else if ((lead >> 3) == 0x1E) {
            length = 4, point = lead & 0x07;
        } else {
            return at;
        }
        if (at + length > text.size()) {
            return at;
        }
        for (size_t i = 1; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(text[at + i]);
            if ((byte >> 6) != 0x2) {
                return at;
            }
            point = (point << 6) | (byte & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || (point >= 0xD800 && point <= 0xDFFF) ||
            point > 0x10FFFF) {
            return at;
        }
        at += length;
    }
    return text.size();
}

struct Case {
    const char* what;
    std::string text;
    size_t validPrefix;  // text.size() when valid
};

// Each case also runs behind 1 to 17 ASCII bytes, so that the block-at-a-time paths meet the
// bad byte at every position of a block and with sequences across a block's end.
const std::vector<Case> CASES = {
    {"empty", "", 0},
    {"ASCII", "hello, world", 12},
    {"NUL bytes", std::string("a\0b", 3), 3},
    {"two bytes", "\xC3\xA9", 2},
    {"three bytes", "\xE2\x82\xAC", 3},
    {"four bytes", "\xF0\x9F\x98\x80", 4},
    {"smallest of each length", std::string("\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10), 10},
    {"largest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 10},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", 6},
    {"lone continuation byte", "a\x80", 1},
    {"overlong two bytes (C0)", "\xC0\xAF", 0},
    {"overlong two bytes (C1)", "\xC1\xBF", 0},
    {"overlong three bytes", "\xE0\x9F\xBF", 0},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
    {"first surrogate", "\xED\xA0\x80", 0},
    {"last surrogate", "\xED\xBF\xBF", 0},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
    {"lead byte F5", "\xF5\x80\x80\x80", 0},
    {"byte FF", "ab\xFF", 2},
    {"two bytes cut short", "\xC3", 0},
    {"three bytes cut short", "\xE2\x82", 0},
    {"four bytes cut short", "x\xF0\x9F\x98", 1},
    {"lead byte followed by ASCII", "\xE2(\xA1", 0},
    {"bad byte after valid sequences", "\xC3\xA9\xE2\x82\xAC\xC3", 5},
};

TEST(Utf8, ValidatesEachCaseAtEveryPositionInABlock) {
    for (const Case& c : CASES) {
        for (size_t pad = 0; pad <= 17; ++pad) {
            const std::string text = std::string(pad, 'p') + c.text;
            SCOPED_TRACE(testing::Message() << c.what << " behind " << pad << " bytes");
            EXPECT_EQ(validPrefixLength(text), pad + c.validPrefix);
            EXPECT_EQ(validPrefixLength(text), referencePrefix(text));
            EXPECT_EQ(isValid(text), c.validPrefix == c.text.size());
            // Followed by ASCII, the verdict on the bytes before it stands.
            EXPECT_EQ(validPrefixLength(text + std::string(20, 't')) == text.size() + 20,
                      c.validPrefix == c.text.size());
        }
    }
}

TEST(Utf8, AgreesWithTheReferenceOnEverySequenceOfUpToThreeBytes) {
    // Alone, and across the end of a 16-byte block.
    std::string text(3, '\0');
    std::string crossing(14, 'a');
    crossing += text;
    for (uint32_t bytes = 0; bytes < (1u << 24); bytes += 1) {
        text[0] = crossing[14] = static_cast<char>(bytes >> 16);
        text[1] = crossing[15] = static_cast<char>(bytes >> 8);
        text[2] = crossing[16] = static_cast<char>(bytes);
        const size_t expected = referencePrefix(text);
        if (validPrefixLength(text) != expected || isValid(text) != (expected == 3) ||
            isValid(crossing) != (expected == 3)) {
            FAIL() << "bytes " << std::hex << bytes;
        }
    }
}

TEST(Utf8, AgreesWithTheReferenceOnFourByteSequences) {
    // Every lead byte from F0 on, with every second byte and sampled last bytes.
    std::string text(4, '\0');
    for (uint32_t lead = 0xF0; lead <= 0xFF; ++lead) {
        for (uint32_t second = 0; second < 256; ++second) {
            for (const uint32_t third : {0x00u, 0x80u, 0xBFu, 0xC0u}) {
                for (const uint32_t fourth : {0x41u, 0x80u, 0x9Fu, 0xBFu, 0xC0u, 0xFFu}) {
                    text = {static_cast<char>(lead), static_cast<char>(second),
                            static_cast<char>(third), static_cast<char>(fourth)};
                    const size_t expected = referencePrefix(text);
                    ASSERT_EQ(validPrefixLength(text), expected)
                        << std::hex << lead << " " << second << " " << third << " " << fourth;
                    ASSERT_EQ(isValid(text), expected == 4);
                    ASSERT_EQ(isValid(std::string(13, 'a') + text), expected == 4);
                }
            }
        }
    }
}

// The AVX2 path (texts of 64 bytes or more, on CPUs that have it) against the reference: each
// case, every byte pair and every three bytes that start with a non-ASCII byte at the end of a
// 32-byte block and across it, after ASCII and after a complete multibyte sequence; and random
// mixes of valid text with random damage.
TEST(Utf8, SimdValidationAgreesWithTheReference) {
    if (!common::utf8::detail::hasAvx2()) {
        GTEST_SKIP() << "this CPU has no AVX2";
    }
    const auto simd = [](const std::string& text) {
        return common::utf8::detail::isValidAvx2(
            reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    for (const Case& c : CASES) {
        for (size_t pad = 0; pad <= 70; ++pad) {
            for (const char* after : {"", "tail", "\xC3\xA9"}) {
                const std::string text = std::string(pad, 'p') + c.text + after +
                                         std::string(pad % 7, 't');
                SCOPED_TRACE(testing::Message() << c.what << " behind " << pad << " bytes");
                ASSERT_EQ(simd(text), referencePrefix(text) == text.size());
            }
        }
    }
    for (const std::string& before : {std::string(64, 'a'), std::string(61, 'a') + "\xE2\x82\xAC"}) {
        for (const size_t at : {before.size() - 2, before.size() - 1}) {
            std::string text = before + std::string(40, 'z');
            for (uint32_t bytes = 0; bytes < (1u << 16); ++bytes) {
                text[at] = static_cast<char>(bytes >> 8);
                text[at + 1] = static_cast<char>(bytes);
                if (simd(text) != (referencePrefix(text) == text.size())) {
                    FAIL() << "pair " << std::hex << bytes << " at " << std::dec << at;
                }
            }
        }
    }
    // Every first and second byte; as the third, the bytes at the edges of every range the
    // tables tell apart.
    std::string text = std::string(62, 'a') + std::string(40, 'z');
    for (uint32_t pair = 0; pair < (1u << 16); ++pair) {
        for (const uint32_t third : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x8Fu, 0x90u, 0x9Fu, 0xA0u,
                                     0xBFu, 0xC0u, 0xC2u, 0xDFu, 0xE0u, 0xEDu, 0xEFu, 0xF0u,
                                     0xF4u, 0xF5u, 0xFFu}) {
            text[62] = static_cast<char>(pair >> 8);
            text[63] = static_cast<char>(pair);
            text[64] = static_cast<char>(third);
            if (simd(text) != (referencePrefix(text) == text.size())) {
                FAIL() << "bytes " << std::hex << pair << " " << third << " across a block's end";
            }
        }
    }
    std::mt19937 random(7);
    const std::string pieces[] = {"a", "xyz", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF"};
    for (int round = 0; round < 20000; ++round) {
        std::string mixed;
        const size_t length = 64 + random() % 300;
        while (mixed.size() < length) {
            mixed += pieces[random() % std::size(pieces)];
        }
        if (round % 2 == 1) {
            mixed[random() % mixed.size()] = static_cast<char>(random());
        }
        if (round % 5 == 0) {
            mixed.resize(mixed.size() - random() % 4);
        }
        ASSERT_EQ(simd(mixed), referencePrefix(mixed) == mixed.size()) << "round " << round;
        ASSERT_EQ(isValid(mixed), referencePrefix(mixed) == mixed.size()) << "round " << round;
    }
}

// Strings cut from random text at random points: validating the whole characters buffer once
// and checking that no string starts on a continuation byte finds the same first bad string as
// validating each string on its own.
TEST(Utf8, OneBufferCheckFindsTheFirstInvalidString) {
    std::mt19937 random(12345);
    const std::vector<std::string> pieces = {"a",  "bc", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80", "", "\x80", "\xFF", "\xED\xA0\x80"};
    for (int round = 0; round < 20000; ++round) {
        std::string chars;
        const int pieceCount = static_cast<int>(random() % 12);
        for (int i = 0; i < pieceCount; ++i) {
            // Mostly valid pieces: a third of the buffers hold no invalid piece at all.
            const size_t limit = round % 3 == 0 ? 6 : pieces.size();
            chars += pieces[random() % limit];
        }
        std::vector<int32_t> offsets = {0};
        const size_t rows = 1 + random() % 5;
        for (size_t row = 1; row < rows; ++row) {
            offsets.push_back(static_cast<int32_t>(random() % (chars.size() + 1)));
        }
        offsets.push_back(static_cast<int32_t>(chars.size()));
        std::sort(offsets.begin(), offsets.end());
        std::optional<size_t> expected;
        for (size_t row = 0; row < rows && !expected; ++row) {
            const std::string_view text(chars.data() + offsets[row],
                                        static_cast<size_t>(offsets[row + 1] - offsets[row]));
            if (referencePrefix(text) != text.size()) {
                expected = row;
            }
        }
        ASSERT_EQ(firstInvalidString(chars.data(), offsets.data(), rows), expected)
            << "round " << round;
    }
}

TEST(Utf8, ChecksOnlyTheStringsTheOffsetsCover) {
    // Offsets that start past the buffer's first byte (a slice) and strings cut inside a
    // sequence: "\xC3" then "\xA9" are each invalid though their concatenation is valid.
    const std::string chars = "\xFFok\xC3\xA9";
    const int64_t slice[] = {1, 3, 5};
    EXPECT_EQ(firstInvalidString(chars.data(), slice, 2), std::nullopt);
    const int64_t cut[] = {1, 3, 4, 5};
    EXPECT_EQ(firstInvalidString(chars.data(), cut, 3), std::optional<size_t>(1));
    EXPECT_EQ(firstInvalidString(chars.data(), cut, 0), std::nullopt);
}

TEST(Utf8, IsAsciiSeesANonAsciiByteAtAnyPositionOfAnyLength) {
    for (size_t length = 0; length <= 40; ++length) {
        std::string text(length, 'a');
        EXPECT_TRUE(isAscii(text)) << length;
        for (size_t at = 0; at < length; ++at) {
            text[at] = '\x80';
            EXPECT_FALSE(isAscii(text)) << length << " " << at;
            text[at] = '\x7f';
            EXPECT_TRUE(isAscii(text)) << length << " " << at;
            text[at] = 'a';
        }
        // Bytes just past the text are not its own.
        const std::string longer = text + "\xff";
        EXPECT_TRUE(isAscii(std::string_view(longer).substr(0, length))) << length;
    }
}

TEST(Utf8, PrintableEscapesWhatCannotBeReadAsItIs) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"name", "name"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\nnew", "tab\\there\\nnew"},
        {"back\\slash", "back\\\\slash"},
        {"bad\xFF\xC3", "bad\\xff\\xc3"},
        {"\x7F\x1B", "\\x7f\\x1b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

}  // namespace
