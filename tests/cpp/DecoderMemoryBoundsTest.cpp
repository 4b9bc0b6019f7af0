// The decoder's memory follows the bytes a response actually sends. Row counts, lengths and list
// sizes come from the wire; a hostile or broken server can announce billions of rows or a
// 4 GiB value in a few bytes. Storage is therefore grown with the rows that arrive, and a value,
// bitmap or list larger than one message is collected and decoded only once all its bytes are
// there. These tests check both halves: announced sizes allocate nothing beyond the bytes sent,
// and large units spread over many small messages still decode exactly.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "DecoderHarness.h"
#include "DecoderWireBuilder.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ListView.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/LocalMemory.h"

namespace {

using wire::ColumnHeader;
using wire::Item;
using wire::Stream;
using wire::u32;
using wire::u64;
using wire::u8;

using Embedding = std::span<const float>;
using NodeIdList = std::vector<db::ID<unsigned long, 0>>;

using Harness = decoder_testing::DecoderHarness;

// -- announced sizes -----------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's count of bytes in use (declared here: GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes of heap in use (the allocator's own count, under AddressSanitizer or glibc).
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer replaces malloc with its own allocator, so glibc's counters would not see
    // what the decoder allocates in such a build and the comparison below would say nothing.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// 0xFFFFFFF0 is 4294967280, close to the largest 32-bit count, and it leaves room to add a small
// offset without wrapping. HUGE + 2 is no multiple of 4, and HUGE + 4 is a multiple of 4 but not
// of 8, which is what the refusal test below needs.
constexpr uint32_t HUGE = 0xFFFFFFF0;  // a multiple of 8, so also a whole embedding or id list

// One announcement to try: `what` labels a failing case, `column` is the single column put in the
// header as value type, column kind and name, and `payload` is the whole data message that follows
// it.
struct HostileCase {
    const char* what;
    ColumnHeader column;
    std::string payload;
};

// Each payload announces gigabytes (rows, a value's length, a list's elements) and brings a few
// bytes of them. Before the fix each of these reserved or zero-filled the announced size.
TEST(DecoderMemoryBounds, AnnouncedSizesAllocateNothingBeyondTheBytesSent) {
    // Read as Int64 rows, these 24 bytes are three values of 0x0101010101010101. Behind a length
    // field they are the first 24 content bytes of a value that announces far more.
    const std::string someBytes(24, '\x01');
    // Two list elements on the wire: tag 3 (Bool) with value 1, then tag 3 with value 0. A list
    // body can thus begin validly while nearly all of its announced elements are still to come.
    const std::string bools = u8(3) + u8(1) + u8(3) + u8(0);
    // The lengths are chosen to pass the decoder's early checks, so that it really has to wait.
    // HUGE divides by 4 and by 8, as embeddings and id lists require. The list cases announce HUGE
    // / 16 = 268435455 elements with at least as many value bytes, since fewer bytes than elements
    // would be refused at once instead of leaving the column open.
    const HostileCase cases[] = {
        {"Int64 rows", {1, 0, "c"}, u32(HUGE) + someBytes},
        {"Bool rows", {4, 0, "c"}, u32(HUGE) + someBytes},
        {"optional Int64 rows (bitmap)", {1, 1, "c"}, u32(HUGE) + someBytes},
        {"String rows", {3, 0, "c"}, u32(HUGE) + u32(3) + "abc" + u32(1) + "d"},
        {"String length", {3, 0, "c"}, u32(1) + u32(HUGE) + someBytes},
        {"optional String length", {3, 1, "c"}, u32(1) + wire::bitmap({true}) + u32(HUGE) + "ab"},
        {"Embedding length", {6, 0, "c"}, u32(1) + u32(HUGE) + someBytes},
        {"optional Embedding rows", {6, 1, "c"}, u32(HUGE) + someBytes},
        {"node-ID list length", {5, 0, "c"}, u32(1) + u32(HUGE) + someBytes},
        {"entity lists", {7, 0, "c"}, u32(HUGE) + u32(1) + u8(0) + u64(5) + u32(0)},
        {"entity list entries", {7, 0, "c"}, u32(1) + u32(HUGE) + u8(0) + u64(5) + u8(1) + u64(6)},
        {"String constant", {3, 2, "c"}, u32(HUGE) + someBytes},
        {"optional String constant", {3, 3, "c"}, u8(1) + u32(HUGE) + someBytes},
        {"Embedding constant", {6, 2, "c"}, u32(HUGE) + someBytes},
        {"optional Embedding constant", {6, 3, "c"}, u8(1) + u32(HUGE) + someBytes},
        {"List constant elements", {8, 2, "c"}, u32(HUGE / 16) + u32(HUGE / 16) + bools},
        {"ListElement rows", {11, 0, "c"}, u32(HUGE / 16) + u32(HUGE / 16) + bools},
        {"nested list", {8, 2, "c"}, u32(1) + u32(16) + u8(6) + u32(HUGE / 16) + u32(HUGE) + bools},
        {"String element", {8, 2, "c"}, u32(1) + u32(16) + u8(4) + u32(HUGE) + someBytes},
        {"Embedding element", {11, 0, "c"}, u32(1) + u32(16) + u8(5) + u32(HUGE) + someBytes},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(4096);
        // The header is decoded before the heap is measured, so the column and schema objects it
        // creates are not charged to the data message.
        h.header({c.column});
        const size_t before = heapInUse();
        h.data(c.payload);
        // Generous against the payload's few dozen bytes, tiny against what was announced.
        EXPECT_LT(heapInUse() - before, size_t {64} << 10);
        // A column index of 0 shows that the decoder neither finished the column nor skipped it.
        EXPECT_EQ(h.decoder.context().colIdx, 0u);  // waiting for the rest
    }
}

// A refusal that the first bytes already show is made at once, not after collecting the unit.
TEST(DecoderMemoryBounds, InvalidLargeUnitsAreRefusedAtOnce) {
    // Here the announced numbers are wrong in themselves: 4294967282 is not a multiple of 4,
    // 4294967284 is not a multiple of 8, and 7 value bytes cannot hold 268435455 elements. Two
    // bytes follow each announcement, so a decoder that first collected the whole unit would
    // return without throwing and the case would fail.
    const struct {
        const char* what;
        ColumnHeader column;
        std::string payload;
        std::string message;
    } cases[] = {
        {"Embedding length", {6, 0, "c"}, u32(1) + u32(HUGE + 2) + "xx",
         fmt::format("Invalid embedding byte length {}: not a multiple of 4 (the size of a float)",
                     HUGE + 2)},
        {"node-ID list length", {5, 0, "c"}, u32(1) + u32(HUGE + 4) + "xx",
         fmt::format("Invalid node-ID list byte length {}: not a multiple of 8 (the size of an id)",
                     HUGE + 4)},
        {"List constant with fewer value bytes than elements", {8, 2, "c"},
         u32(HUGE / 16) + u32(7) + u8(3) + u8(1),
         fmt::format("Invalid list value: 7 value bytes declared for {} elements (each element "
                     "takes at least 1 byte)",
                     HUGE / 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(4096);
        h.header({c.column});
        try {
            h.data(c.payload);
            // Reached when the decoder took the payload without complaint. ADD_FAILURE records
            // that and lets the loop go on to the next case.
            ADD_FAILURE() << "no exception";
        } catch (const QuorixException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// -- large units over small messages -------------------------------------------------------------

std::string render(const std::vector<Item>& items);

// Writes an element the test built in the same notation renderElement uses for a decoded one, so
// whole nested lists can be compared as text. A list holding the string a and a nested list with
// UInt64 7 becomes [s'a',[u7]]. The scalar field holds raw 64-bit contents, which is why tag 0
// casts it to signed and tag 2 reads it back as the bit pattern of a double.
std::string renderItem(const Item& item) {
    switch (item.tag) {
        case 0: return fmt::format("i{}", static_cast<long>(item.scalar));
        case 1: return fmt::format("u{}", item.scalar);
        case 2: return fmt::format("d{}", std::bit_cast<double>(item.scalar));
        case 3: return fmt::format("b{}", item.scalar);
        case 4: return fmt::format("s'{}'", item.text);
        case 5: return fmt::format("e({})", fmt::join(item.floats, " "));
        default: return render(item.items);
    }
}

// Recurses with renderItem: a nested list comes back here through its default case, and an empty
// list gives [].
std::string render(const std::vector<Item>& items) {
    std::vector<std::string> parts;
    for (const Item& item : items) {
        parts.push_back(renderItem(item));
    }
    return fmt::format("[{}]", fmt::join(parts, ","));
}

// Declared ahead of its definition because renderElement calls it for nested lists, while it calls
// renderElement for its elements.
std::string render(db::ListView list);

// The decoded counterpart of renderItem. The letter prefix carries the type, so an Int64 5 (i5)
// and a UInt64 5 (u5) do not compare equal even though their digits do. A change to the notation
// has to be made in both functions.
std::string renderElement(db::ListElementView element) {
    switch (element.getTag()) {
        case db::ListBufferTypeTag::Int64: return fmt::format("i{}", element.getValue<long>());
        case db::ListBufferTypeTag::UInt64:
            return fmt::format("u{}", element.getValue<unsigned long>());
        case db::ListBufferTypeTag::Double: return fmt::format("d{}", element.getValue<double>());
        case db::ListBufferTypeTag::Bool:
            return fmt::format("b{}", element.getValue<db::CustomBool>().getByte());
        case db::ListBufferTypeTag::String:
            return fmt::format("s'{}'", element.getValue<std::string_view>());
        case db::ListBufferTypeTag::Embedding:
            return fmt::format("e({})", fmt::join(element.getValue<Embedding>(), " "));
        case db::ListBufferTypeTag::List: return render(element.getValue<db::ListView>());
    }
    // Returned for a tag outside the cases above. renderItem starts its text with a letter or a
    // bracket, so this result cannot match an expected element.
    return "?";
}

std::string render(db::ListView list) {
    std::vector<std::string> parts;
    for (const db::ListElementView& element : list) {
        parts.push_back(renderElement(element));
    }
    return fmt::format("[{}]", fmt::join(parts, ","));
}

// Steps of a quarter are exact in a float at these sizes, so results can be compared with ==.
// floatRange(60, 1) runs from 1 to 15.75, and the values differ from one another, which makes a
// shifted or repeated part visible.
std::vector<float> floatRange(size_t n, float start) {
    std::vector<float> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(start + static_cast<float>(i) / 4);
    }
    return out;
}

// Multiples of 1000003 put non-zero bytes in several positions of an id, so a copy resumed at the
// wrong byte gives a different number. idRange(30) runs from 1000003 to 30000090.
std::vector<uint64_t> idRange(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= n; ++i) {
        out.push_back(i * 1000003);
    }
    return out;
}

// std::span has no operator==, so the floats are copied into a vector for comparison.
std::vector<float> floatsOf(Embedding e) { return {e.begin(), e.end()}; }

// One frame whose units (values, bitmaps, lists) are larger than the 160-byte messages that will
// carry it, between small columns that check decoding carries on at the right byte.
struct LargeUnitFrame {
    // Headers and stream are filled side by side: the constructor adds a header and then that
    // column's bytes. The position of a header is also the index that check() uses, so a new
    // column must be put in all three places in the same order.
    std::vector<ColumnHeader> headers;
    Stream stream;

    // The sizes below are set against the 160-byte message: 400 and 250 characters, 60 floats (240
    // bytes), 30 ids (240 bytes), and down to 41 floats, which at 164 bytes are barely too large.
    // These initializers run before the constructor body, which relies on their values.
    const std::string bigString = std::string(400, 's');
    const std::string optionalString = std::string(250, 'o');
    const std::vector<float> embedding = floatRange(60, 1);
    const std::vector<uint64_t> ids = idRange(30);
    const size_t boolRows = 1400;  // a 176-byte bitmap
    const std::vector<float> optionalEmbedding = floatRange(50, -3);
    const std::string constantString = std::string(300, 'c');
    const std::string optionalConstantString = std::string(200, 'q');
    const std::vector<float> constantEmbedding = floatRange(45, 7);
    const std::vector<float> optionalConstantEmbedding = floatRange(41, 9);
    std::vector<Item> listConstant;
    std::vector<Item> listRows;

    LargeUnitFrame() {
        // A Bool element takes a tag and one byte on the wire, so these 100 elements make a nested
        // list of 200 body bytes, itself longer than a message although its elements are tiny.
        std::vector<Item> manyBools;
        for (int i = 0; i < 100; ++i) {
            manyBools.push_back(wire::boolItem(i % 3 == 0));
        }
        std::vector<Item> manyInts;
        for (long i = 0; i < 30; ++i) {
            manyInts.push_back(wire::int64Item(-i));
        }
        listConstant = {wire::int64Item(5),
                        wire::stringItem(std::string(200, 'l')),
                        wire::embeddingItem(floatRange(50, 2)),
                        wire::listItem(manyBools),
                        wire::listItem({wire::stringItem("a"),
                                        wire::listItem({wire::uint64Item(7)})}),
                        wire::doubleItem(1.5)};
        listRows = {wire::boolItem(1), wire::stringItem(std::string(180, 'r')),
                    wire::listItem(manyInts), wire::embeddingItem(floatRange(45, 4)),
                    wire::listItem({})};

        add({3, 0, "a"});
        // In this notation a fixed() piece may not be split, while a content() piece may be cut
        // inside; the 400-byte string could not travel in 160-byte messages otherwise. The third
        // row has length 0 and no content.
        stream.fixed(u32(3)).fixed(u32(1)).content("x").fixed(u32(400)).content(bigString)
            .fixed(u32(0));
        add({3, 1, "b"});
        // The second row is null and still occupies its four length bytes. A decoder that skipped
        // them because of the bitmap would read the length of "y" from the wrong place.
        stream.fixed(u32(3)).content(wire::bitmap({true, false, true}))
            .fixed(u32(250)).content(optionalString).fixed(u32(0)).fixed(u32(1)).content("y");
        add({6, 0, "c"});
        stream.fixed(u32(2)).fixed(u32(240)).content(wire::f32s(embedding)).fixed(u32(0));
        add({5, 0, "d"});
        stream.fixed(u32(1)).fixed(u32(240)).content(wire::ids(ids));
        add({4, 1, "e"});
        std::vector<bool> present;
        // Rows 0, 5, 10 and so on are null. The row loop further down still writes one byte for
        // them, so values and rows stay in step.
        for (size_t r = 0; r < boolRows; ++r) {
            present.push_back(r % 5 != 0);
        }
        stream.fixed(u32(static_cast<uint32_t>(boolRows))).content(wire::bitmap(present));
        for (size_t r = 0; r < boolRows; ++r) {
            stream.fixed(u8(static_cast<uint8_t>(r % 2)));
        }
        add({6, 1, "f"});
        stream.fixed(u32(2)).content(wire::bitmap({false, true})).fixed(u32(0))
            .fixed(u32(200)).content(wire::f32s(optionalEmbedding));
        add({3, 2, "g"});
        stream.fixed(u32(300)).content(constantString);
        add({3, 3, "h"});
        // Presence byte and length are passed as one piece, which leaves no legal cut between
        // them.
        stream.fixed(u8(1) + u32(200)).content(optionalConstantString);
        add({6, 2, "i"});
        stream.fixed(u32(180)).content(wire::f32s(constantEmbedding));
        add({6, 3, "j"});
        stream.fixed(u8(1) + u32(164)).content(wire::f32s(optionalConstantEmbedding));
        add({8, 2, "k"});
        // For a List constant the element count and the value-byte count form a single 8-byte
        // piece. The ListElement column below sends them as two pieces, so a message may end
        // between them there.
        stream.fixed(u32(static_cast<uint32_t>(listConstant.size())) +
                     u32(wire::valueBytes(listConstant)));
        wire::putItems(stream, listConstant);
        add({11, 0, "l"});
        stream.fixed(u32(static_cast<uint32_t>(listRows.size())))
            .fixed(u32(wire::valueBytes(listRows)));
        wire::putItems(stream, listRows);
        add({7, 0, "m"});
        // The false keeps a message from ending between the first list's count and its first
        // entry. Together they are 13 uncuttable bytes, which is why the smallest message size
        // tried below, 16 bytes, still finds a legal cut here.
        stream.fixed(u32(2)).fixed(u32(9), false);
        for (uint64_t e = 0; e < 9; ++e) {
            stream.fixed(u8(e % 2) + u64(100 + e));
        }
        stream.fixed(u32(0));
        // A plain column closes the frame: if any unit before it consumed a byte too many or too
        // few, these squares come out wrong.
        add({1, 0, "n"});
        stream.fixed(u32(30));
        for (uint64_t v = 0; v < 30; ++v) {
            stream.fixed(u64(v * v));
        }
    }

    void add(ColumnHeader header) { headers.push_back(std::move(header)); }

    // Reads the columns back by the order of the add() calls. An ASSERT in here returns from this
    // function alone, so the calling test has to look at HasFailure() itself.
    void check(const Harness& h) const {
        using db::ColumnConst;
        using db::ColumnVector;
        EXPECT_EQ(h.column<ColumnVector<std::string>>(0).getRaw(),
                  (std::vector<std::string> {"x", bigString, ""}));
        EXPECT_EQ(h.column<ColumnVector<std::optional<std::string>>>(1).getRaw(),
                  (std::vector<std::optional<std::string>> {optionalString, std::nullopt, "y"}));
        const auto& embeddings = h.column<ColumnVector<Embedding>>(2).getRaw();
        ASSERT_EQ(embeddings.size(), 2u);
        EXPECT_EQ(floatsOf(embeddings[0]), embedding);
        EXPECT_TRUE(embeddings[1].empty());
        const auto& idRows = h.column<ColumnVector<NodeIdList>>(3).getRaw();
        ASSERT_EQ(idRows.size(), 1u);
        std::vector<uint64_t> idValues;
        for (auto id : idRows[0]) {
            idValues.push_back(id.getValue());
        }
        EXPECT_EQ(idValues, ids);
        const auto& boolValues = h.column<ColumnVector<std::optional<db::CustomBool>>>(4).getRaw();
        ASSERT_EQ(boolValues.size(), boolRows);
        for (size_t r = 0; r < boolRows; ++r) {
            // Checked row by row, so a bitmap resumed at the wrong byte is reported with the first
            // row it affects.
            ASSERT_EQ(boolValues[r].has_value(), r % 5 != 0) << r;
            if (boolValues[r]) {
                ASSERT_EQ(boolValues[r]->getByte(), r % 2) << r;
            }
        }
        const auto& optionalEmbeddings =
            h.column<ColumnVector<std::optional<Embedding>>>(5).getRaw();
        ASSERT_EQ(optionalEmbeddings.size(), 2u);
        EXPECT_FALSE(optionalEmbeddings[0].has_value());
        ASSERT_TRUE(optionalEmbeddings[1].has_value());
        EXPECT_EQ(floatsOf(*optionalEmbeddings[1]), optionalEmbedding);
        EXPECT_EQ(h.column<ColumnConst<std::string>>(6).getRaw(), constantString);
        EXPECT_EQ(h.column<ColumnConst<std::optional<std::string>>>(7).getRaw(),
                  optionalConstantString);
        EXPECT_EQ(floatsOf(h.column<ColumnConst<Embedding>>(8).getRaw()), constantEmbedding);
        const auto& optionalConstant = h.column<ColumnConst<std::optional<Embedding>>>(9).getRaw();
        ASSERT_TRUE(optionalConstant.has_value());
        EXPECT_EQ(floatsOf(*optionalConstant), optionalConstantEmbedding);
        // Lists are compared as text because the decoded side is a view into list storage and the
        // expected side a tree of Items.
        EXPECT_EQ(render(h.column<ColumnConst<db::ListView>>(10).getRaw()), render(listConstant));
        const auto& rows = h.column<ColumnVector<db::ListElementView>>(11).getRaw();
        ASSERT_EQ(rows.size(), listRows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(renderElement(rows[r]), renderItem(listRows[r])) << r;
        }
        const auto& entities = h.column<ColumnVector<db::EntityList>>(12).getRaw();
        ASSERT_EQ(entities.size(), 2u);
        ASSERT_EQ(entities[0].size(), 9u);
        for (uint64_t e = 0; e < 9; ++e) {
            EXPECT_EQ(entities[0][e].kind, e % 2);
            EXPECT_EQ(entities[0][e].id, 100 + e);
        }
        EXPECT_TRUE(entities[1].empty());
        std::vector<long> squares;
        for (long v = 0; v < 30; ++v) {
            squares.push_back(v * v);
        }
        const auto& int64s = h.column<ColumnVector<long>>(13).getRaw();
        EXPECT_EQ(std::vector<long>(int64s.begin(), int64s.end()), squares);
    }
};

// Messages of at most `maxPayload` bytes ending at legal cut points: each ends at a random one of
// the legal cuts that keep it within the limit.
std::vector<std::string> randomSmallMessages(const Stream& stream, size_t maxPayload,
                                             std::mt19937& random) {
    const std::vector<size_t> cuts = stream.cuts();
    std::vector<size_t> chosen;
    size_t start = 0;
    // Runs while the rest is too long for one message. A cut qualifies if it lies beyond `start`
    // and no more than maxPayload bytes away, so `start` grows each time and the loop ends; the
    // remainder becomes the last message.
    while (stream.size() - start > maxPayload) {
        std::vector<size_t> reachable;
        for (size_t cut : cuts) {
            if (cut > start && cut <= start + maxPayload) {
                reachable.push_back(cut);
            }
        }
        // Without this exit an uncuttable piece longer than the limit would leave nothing to pick
        // from. The empty result makes the caller send no data, after the failure has been
        // recorded.
        if (reachable.empty()) {
            ADD_FAILURE() << "no legal cut within " << maxPayload << " bytes after " << start;
            return {};
        }
        // Mostly far cuts, so that messages are full; sometimes any.
        const size_t pick = random() % 3 == 0 ? random() % reachable.size() : reachable.size() - 1;
        start = reachable[pick];
        chosen.push_back(start);
    }
    return wire::splitAt(stream.bytes(), chosen);
}

TEST(DecoderMemoryBounds, UnitsLargerThanAMessageDecodeExactlyUnderManyCuts) {
    const LargeUnitFrame frame;
    constexpr size_t CAPACITY = 160;
    // A fixed seed, so a round that fails does so again with the same messages.
    std::mt19937 random(8);
    size_t deferrals = 0;
    for (int round = 0; round < 60; ++round) {
        // Gives sizes from 16 to 160: random() % 145 is at most 144. The upper end equals the
        // in-buffer's capacity, so no message is larger than the buffer it is loaded into.
        const size_t maxPayload = 16 + random() % (CAPACITY - 15);
        SCOPED_TRACE(fmt::format("round {}, messages of at most {} bytes", round, maxPayload));
        Harness h(CAPACITY);
        h.header(frame.headers);
        for (const std::string& message : randomSmallMessages(frame.stream, maxPayload, random)) {
            h.data(message);
            // Counts the messages after which a unit was still being collected. The check after
            // the loop needs this to be above zero; otherwise the rounds could pass without the
            // collecting path having run.
            deferrals += h.decoder.context().deferred.active() ? 1 : 0;
        }
        ASSERT_EQ(h.decoder.context().colIdx, frame.headers.size());
        EXPECT_FALSE(h.decoder.context().deferred.active());
        frame.check(h);
        // Stops at the first bad round, since an ASSERT that fails inside check() does not end
        // this test.
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GT(deferrals, 0u);
}

// A list whose storage is larger than a message but whose bytes are all in the payload is
// decoded in place; cut in two, the same list is collected first. Both give the same list.
TEST(DecoderMemoryBounds, LargeListWhollyInAPayloadOrCut) {
    std::vector<Item> bools;
    for (int i = 0; i < 200; ++i) {
        bools.push_back(wire::boolItem(i % 2));
    }
    const std::vector<Item> items = {wire::listItem(bools), wire::stringItem("end")};
    Stream stream;
    stream.fixed(u32(2) + u32(wire::valueBytes(items)));
    wire::putItems(stream, items);
    const std::string& bytes = stream.bytes();
    ASSERT_LT(bytes.size(), 1024u);  // 200 elements reserve more than 1024 bytes of storage
    // The stream has 425 bytes: 8 for the counts, 9 to open the nested list, 400 for its Bools and
    // 8 for the string. Cut 0 stands for sending it whole; the other cut is 213, in the middle of
    // the Bools.
    for (size_t cut : {size_t {0}, bytes.size() / 2 + 1}) {
        SCOPED_TRACE(cut);
        Harness h(1024);
        h.header({{8, 2, "l"}});
        if (cut == 0) {
            h.data(bytes);
        } else {
            h.data(bytes.substr(0, cut));
            // Confirms that the second variant really takes the collecting path; without it both
            // variants might decode in place and the comparison would prove little.
            EXPECT_TRUE(h.decoder.context().deferred.active());
            h.data(bytes.substr(cut));
        }
        EXPECT_EQ(h.decoder.context().colIdx, 1u);
        EXPECT_EQ(render(h.column<db::ColumnConst<db::ListView>>(0).getRaw()), render(items));
    }
}

// The refusals inside a collected list are those of a list decoded in place.
TEST(DecoderMemoryBounds, RefusalsInsideACollectedList) {
    // Padding behind the unknown tag, so that the list goes on well past the element at fault.
    // With it that stream has 155 bytes and is sent as 60, 60 and 35.
    const std::string fill(70, '\0');
    std::string unknownTag = u32(40) + u32(40);
    // The outer list (level 1) holds a chain of 64 nested lists and 4 Bools; the last list of
    // the chain is level 65.
    std::string tooDeep = u32(5) + u32(16 + 4);
    for (int i = 0; i < 64; ++i) {
        tooDeep += u8(6) + u32(1) + u32(16);
    }
    // 80 bytes of value 3 read as tag and value alternately, so they supply Bool elements wherever
    // the decoder is in the chain. The outer count of 5 is the chain plus four Bools, and its 20
    // value bytes are 16 for the nested list and 4 for them.
    tooDeep += std::string(80, '\x03');
    for (int i = 0; i < 38; ++i) {
        unknownTag += u8(3) + u8(1);
    }
    unknownTag += u8(9) + fill;
    struct {
        const char* what;
        std::string stream;
        std::string type;
        std::string message;
    } cases[] = {
        {"unknown tag", unknownTag, "FatalException", "Unknown ListBufferTypeTag."},
        {"65 levels", tooDeep, "QuorixException", "List value nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(64);
        h.header({{8, 2, "l"}});
        // Stays "none" if the stream is taken without an exception, which then fails the type
        // comparison.
        std::string type = "none";
        std::string message;
        try {
            // Pieces of 60 bytes fit the 64-byte in-buffer, while both lists are longer than it.
            // The loop does not fix which message must raise the refusal; the first exception ends
            // it.
            for (size_t at = 0; at < c.stream.size(); at += 60) {
                h.data(c.stream.substr(at, 60));
            }
        } catch (const FatalException& e) {
            // FatalException is caught ahead of QuorixException because it is the more derived
            // type; in the other order its handler would not be reached.
            type = "FatalException";
            message = e.what();
        } catch (const QuorixException& e) {
            type = "QuorixException";
            message = e.what();
        }
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
