/*
 * Checks which texts parseCommitHash takes and which it refuses, with one table for each outcome.
 * Apart from the exact word head, a text must start with a hex digit or it is an invalid value. A
 * bad character after that gives the invalid-characters error, unless the digits already need more
 * than 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "binding/CommitHash.h"

namespace {

using pybindings::parseCommitHash;

// All 64 bits set, so the word head and sixteen f digits parse to the same value.
constexpr uint64_t HEAD = ~uint64_t{0};

struct Accepted {
    std::string text;
    uint64_t value;
};

TEST(ParseCommitHash, AcceptedTexts) {
    const Accepted cases[] = {
        {"head", HEAD},
        {"ffffffffffffffff", HEAD},
        {"0000ffffffffffffffff", HEAD},  // leading zeros do not count as significant bits
        {"00", 0},
        {"0", 0},
        {"1f", 0x1f},
        {"AbCdEf", 0xabcdef},
        {"8000000000000000", 0x8000000000000000ull},
        {"0123456789abcdef", 0x0123456789abcdefull},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommitHash(c.text);
        EXPECT_TRUE(parsed.ok()) << c.text << ": " << (parsed.error ? parsed.error : "");
        EXPECT_EQ(parsed.value, c.value) << c.text;
    }
}

struct Refused {
    // A std::string rather than a C string, so that a case can hold a NUL byte and still keep its
    // full length.
    std::string text;
    std::string error;
};

TEST(ParseCommitHash, RefusedTexts) {
    const Refused cases[] = {
        {"", "Invalid hash value"},
        {"Head", "Invalid hash value"},
        {" head", "Invalid hash value"},
        {"g1", "Invalid hash value"},
        {"-1", "Invalid hash value"},
        {"0x1f", "String contains invalid characters"},
        {"1f ", "String contains invalid characters"},
        {"1fz", "String contains invalid characters"},
        {"00 ", "String contains invalid characters"},
        {"10000000000000000", "Too large hash value"},                // 65 significant bits
        {"1ffffffffffffffff", "Too large hash value"},
        {"10000000000000000 junk", "Too large hash value"},           // size decided first
        {std::string("1\0", 2), "String contains invalid characters"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommitHash(c.text);
        // Stops the test here, because an accepted text may leave error null, which must not be
        // compared with a string.
        ASSERT_FALSE(parsed.ok()) << '"' << c.text << '"';
        EXPECT_EQ(parsed.error, c.error) << '"' << c.text << '"';
    }
}

}  // namespace
