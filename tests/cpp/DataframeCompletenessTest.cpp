// A dataframe is handed on only when its data is complete. A server that ends a dataframe (or the
// whole response) part-way through its data would otherwise deliver columns with rows, list
// elements or value bytes that never arrived: empty list slots that reading dereferences, zero
// bytes standing for a string's missing end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DecoderHarness.h"
#include "DecoderWireBuilder.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "storage/columns/ListBuffer.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/memory/LocalMemory.h"

namespace {

using wire::ColumnHeader;
using wire::u32;
using wire::u64;
using wire::u8;

// A small in-buffer, so that a 300-byte string is a unit collected across messages.
struct Decoding : decoder_testing::DecoderHarness {
    Decoding() : DecoderHarness(256) {}
};

const std::string INCOMPLETE = "Dataframe ended before its data was complete: ";

struct Case {
    const char* what;
    std::vector<ColumnHeader> columns;
    std::vector<std::string> messages;
    std::string expected;  // "" = handed on
};

TEST(DataframeCompleteness, OnlyWholeOrUntouchedDataframesAreHandedOn) {
    const std::string twoInt64s = u32(2) + u64(1) + u64(2);
    const std::string listOfTwo = u32(2) + u32(9) + u8(0) + u64(5) + u8(3) + u8(1);
    const std::string string300 = std::string(300, 'x');
    const Case cases[] = {
        {"complete", {{1, 0, "a"}, {3, 2, "b"}}, {twoInt64s + u32(1) + "z"}, ""},
        {"no data at all", {{1, 0, "a"}, {8, 2, "b"}}, {}, ""},
        {"an empty data message", {{1, 0, "a"}}, {""}, ""},
        {"bytes after the last column", {{1, 0, "a"}}, {twoInt64s + "extra"}, ""},
        {"last row finished by the pending copy, then a Null constant", {{3, 0, "s"}, {20, 2, "n"}},
         {u32(1) + u32(5) + "ab", "cde"}, ""},
        {"a second column never started", {{1, 0, "a"}, {1, 0, "b"}}, {twoInt64s},
         INCOMPLETE + "1 of its 2 columns decoded"},
        {"Int64 rows missing", {{1, 0, "a"}}, {twoInt64s.substr(0, 12)},
         INCOMPLETE + "0 of its 1 columns decoded"},
        {"List constant with an element missing", {{8, 2, "l"}}, {listOfTwo.substr(0, 17)},
         INCOMPLETE + "0 of its 1 columns decoded"},
        {"ListElement rows missing", {{11, 0, "l"}}, {listOfTwo.substr(0, 8)},
         INCOMPLETE + "0 of its 1 columns decoded"},
        {"String row cut inside its bytes", {{3, 0, "s"}}, {u32(1) + u32(5) + "ab"},
         INCOMPLETE + "0 of its 1 columns decoded, a value unfinished"},
        {"String constant cut inside its bytes", {{3, 2, "s"}}, {u32(5) + "ab"},
         INCOMPLETE + "1 of its 1 columns decoded, a value unfinished"},
        {"String larger than a message, collected part-way", {{3, 0, "s"}},
         {u32(1) + u32(300) + string300.substr(0, 100)},
         INCOMPLETE + "0 of its 1 columns decoded, a value unfinished"},
        {"entity list missing entries", {{7, 0, "e"}}, {u32(1) + u32(2) + u8(0) + u64(7)},
         INCOMPLETE + "0 of its 1 columns decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoding d;
        d.message(wire::headerPayload(c.columns), true);
        for (const std::string& payload : c.messages) {
            d.message(payload, false);
        }
        EXPECT_EQ(d.refusal(), c.expected);
    }
}

// A second header replaces the schemas: the dataframe, which still holds the first header's
// columns (perhaps half decoded), fails the column-count assertion instead of being handed on.
TEST(DataframeCompleteness, DataframeOfASecondHeaderFailsTheColumnCountCheck) {
    Decoding d;
    d.message(wire::headerPayload({{8, 2, "l"}}), true);
    d.message(u32(2) + u32(9) + u8(0) + u64(5), false);
    d.message(u32(0), true);  // a second header of no columns
    try {
        d.decoder.requireCompleteDataframe(&d.df);
        ADD_FAILURE() << "handed on";
    } catch (const FatalException& e) {
        EXPECT_NE(std::string(e.what()).find("Dataframe should have the same number of columns as "
                                             "we have read from the packet"),
                  std::string::npos);
    }
}

// After the reset between dataframes, the next dataframe starts untouched again.
TEST(DataframeCompleteness, ResetStartsTheNextDataframeUntouched) {
    Decoding d;
    d.message(wire::headerPayload({{1, 0, "a"}}), true);
    d.message(u32(3) + u64(1), false);
    EXPECT_FALSE(d.refusal().empty());
    d.decoder.startNextDataframe(&d.df);
    EXPECT_EQ(d.refusal(), "");
}

}  // namespace
