/*
 * Pins the exact texts that exceptions carry: default messages, texts handed in by the thrower,
 * and those built by vexAssert and the dispatch error helpers. Tests of a thrown error catch it
 * and compare what() with the whole string, so a change in wording, punctuation or line breaks
 * shows up here. The assertion tests also cover the passing check, which must not throw.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Assert.h"
#include "common/DispatchErrors.h"
#include "common/QuorixException.h"

namespace {

TEST(Exceptions, DefaultMessages) {
    EXPECT_STREQ(QuorixException().what(), "Something went wrong in Quorix, stopping here");
    EXPECT_STREQ(FatalException().what(), "Fatal exception: logic error.");
}

TEST(Exceptions, FatalCarriesItsOwnTextAndIsAQuorixException) {
    try {
        throw FatalException(std::string("broken invariant"));
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
        return;
    }
    FAIL() << "FatalException was not caught as QuorixException";
}

// For 200 characters the string keeps its text on the heap, and a move hands that block over.
// EXPECT_EQ on two char pointers compares addresses, so a copy anywhere on the way would fail even
// with equal text.
TEST(Exceptions, MessageIsMovedIn) {
    std::string text(200, 'x');
    const char* storage = text.data();
    QuorixException e(std::move(text));
    EXPECT_EQ(e.what(), storage);
}

constexpr CheckSite DECODER_NULL_DF {"net/quorix_proto_decoder/QuorixProtoDecoder", 277};

// The parameter name matters: vexAssert puts the condition's source text into the message, so
// renaming df changes the expected "'df' failed".
void failingCheck(const void* df) {
    vexAssert(df, DECODER_NULL_DF, "decodeIncomingChunkHeader called with null dataframe");
}

TEST(Assertion, FailingCheckFormatsConditionSiteAndMessage) {
    try {
        failingCheck(nullptr);
        FAIL() << "no exception";
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(),
                     "Internal Error: The assertion 'df' failed at "
                     "net/quorix_proto_decoder/QuorixProtoDecoder:277\n"
                     "decodeIncomingChunkHeader called with null dataframe\n");
    }
}

TEST(Assertion, PassingCheckDoesNothing) {
    int dummy = 0;
    EXPECT_NO_THROW(failingCheck(&dummy));
}

TEST(Assertion, MessageArgumentsAreFormatted) {
    constexpr CheckSite site {"storage/dataframe/Dataframe", 132};
    const size_t mine = 3;
    const size_t other = 5;
    try {
        // The placeholders are filled in argument order: other (5) comes first, then mine (3).
        vexAssert(mine == other, site,
                  "Attempted to append a Dataframe of size {} to a Dataframe of size {}.", other,
                  mine);
        FAIL() << "no exception";
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(),
                     "Internal Error: The assertion 'mine == other' failed at "
                     "storage/dataframe/Dataframe:132\n"
                     "Attempted to append a Dataframe of size 5 to a Dataframe of size 3.\n");
    }
}

TEST(DispatchErrors, Texts) {
    try {
        throwUnsupportedColumnOperation("ColumnVector<String>");
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(), "Unsupported unary operation on column of type ColumnVector<String>");
    }
    try {
        throwUnknownContainerKind();
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(), "Unknown container kind");
    }
}

}  // namespace
