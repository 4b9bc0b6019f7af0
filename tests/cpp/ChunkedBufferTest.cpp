/*
 * Checks a buffer that hands out ranges from a list of chunks: small requests follow each other, a
 * request that does not fit opens another chunk, and ranges already handed out keep their address
 * and contents. The tests read the chunk list to see where a range landed.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/quorix_proto_decoder/ChunkedBuffer.h"

namespace {

using net::proto::ChunkedBuffer;

constexpr size_t CAPACITY = 262144;  // the documented minimum chunk capacity, in elements

bool allZero(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

TEST(ChunkedBuffer, SmallRequestsShareTheFirstChunkBackToBack) {
    ChunkedBuffer<float> floats;
    float* first = floats.alloc(10);
    ASSERT_EQ(floats.getChunks().size(), 1u);
    EXPECT_EQ(floats.getChunks()[0].capacity(), CAPACITY);
    EXPECT_EQ(first, floats.getChunks()[0].data());
    EXPECT_TRUE(allZero(first, 10));
    EXPECT_EQ(floats.alloc(10), first + 10);
}

TEST(ChunkedBuffer, RequestThatDoesNotFitOpensANewChunkAndLeavesEarlierRangesAlone) {
    ChunkedBuffer<float> floats;
    // This leaves four elements free, so the next ten cannot fit; index CAPACITY - 5 is the last
    // element of the range.
    float* big = floats.alloc(CAPACITY - 4);
    big[0] = 1.0f;
    big[CAPACITY - 5] = 2.0f;
    float* next = floats.alloc(10);
    ASSERT_EQ(floats.getChunks().size(), 2u);
    EXPECT_EQ(next, floats.getChunks()[1].data());
    EXPECT_EQ(big[0], 1.0f);
    EXPECT_EQ(big[CAPACITY - 5], 2.0f);
    EXPECT_TRUE(allZero(next, 10));
}

TEST(ChunkedBuffer, OversizedRequestGetsAChunkOfExactlyItsSize) {
    ChunkedBuffer<char> chars;
    // 300000 exceeds 262144, so the chunk is made to measure and is full at once; one more
    // character needs a second chunk.
    chars.alloc(300000);
    ASSERT_EQ(chars.getChunks().size(), 1u);
    EXPECT_EQ(chars.getChunks()[0].capacity(), 300000u);
    chars.alloc(1);
    EXPECT_EQ(chars.getChunks().size(), 2u);
}

TEST(ChunkedBuffer, EmptyRequestReturnsTheEndAndHandsOutNothing) {
    ChunkedBuffer<char> chars;
    // Even an empty request opens the first chunk, so there is an end to point at.
    char* end = chars.alloc(0);
    ASSERT_EQ(chars.getChunks().size(), 1u);
    EXPECT_EQ(end, chars.getChunks()[0].data());
    EXPECT_EQ(chars.alloc(3), end);
    EXPECT_EQ(chars.alloc(0), end + 3);
}

TEST(ChunkedBuffer, CopiedViewsStayValidAcrossManyChunks) {
    ChunkedBuffer<char> chars;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    // The texts total about 1.17 million characters, more than four chunks' worth.
    for (int i = 0; i < 20000; ++i) {
        const auto padding = static_cast<size_t>(i % 97);
        texts.push_back("value-" + std::to_string(i) + std::string(padding, '*'));
        views.push_back(chars.alloc(texts.back().data(), texts.back().size()));
    }
    EXPECT_GT(chars.getChunks().size(), 2u);
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(views[i], texts[i]) << "view " << i;
    }

    ChunkedBuffer<float> floats;
    const float source[] = {0.5f, -1.0f};
    const std::span<const float> view = floats.alloc(source, 2);
    // Two elements are already used, so a full chunk's worth must go to a second chunk.
    floats.alloc(CAPACITY);
    EXPECT_EQ(view[0], 0.5f);
    EXPECT_EQ(view[1], -1.0f);
}

TEST(ChunkedBuffer, ClearStartsAgainWithANewFirstChunk) {
    ChunkedBuffer<float> floats;
    // Together with the next request this leaves an oversized and an ordinary chunk for clear to
    // drop.
    floats.alloc(CAPACITY + 1);
    floats.alloc(5)[0] = 3.0f;
    floats.clear();
    EXPECT_TRUE(floats.getChunks().empty());
    float* first = floats.alloc(5);
    ASSERT_EQ(floats.getChunks().size(), 1u);
    EXPECT_EQ(floats.getChunks()[0].capacity(), CAPACITY);
    EXPECT_TRUE(allZero(first, 5));
}

}  // namespace
