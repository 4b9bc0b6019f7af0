/*
 * Exercises list storage through its public calls: lists are reserved or inserted into chunked
 * buffers, filled through a write cursor, and printed by the debug dump. A reservation takes a
 * byte range for the tagged elements and a run of view slots pointing at them, and the cursor
 * fills both as elements are written. The helpers at the top turn views into text or byte vectors,
 * so expectations can state the exact storage form. The later tests forge elements or overfill
 * reservations to pin down which exception is thrown and that neighbouring storage stays as it
 * was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/QuorixException.h"
#include "storage/columns/DebugDump.h"
#include "storage/columns/ListBuffer.h"

namespace {

using namespace db;

std::string dumpList(ListView list) {
    std::ostringstream out;
    DebugDump::dump(out, list);
    return out.str();
}

std::string dumpElement(ListElementView element, bool inList) {
    std::ostringstream out;
    DebugDump::dump(out, element, inList);
    return out.str();
}

// Copies the bytes out, so the result stays comparable after the buffer changes. The caller must
// know that n bytes are readable at p; nothing here checks it.
std::vector<uint8_t> bytesAt(const std::byte* p, size_t n) {
    std::vector<uint8_t> bytes(n);
    std::memcpy(bytes.data(), p, n);
    return bytes;
}

// Storage form of an 8-byte scalar element: the tag, then the value little-endian.
std::vector<uint8_t> scalarElement(uint8_t tag, uint64_t bits) {
    std::vector<uint8_t> bytes {tag};
    for (int i = 0; i < 8; ++i) {
        // The lowest byte goes first whatever the host's order: 0x0102030405060708 is stored as 08
        // 07 06 05 04 03 02 01.
        bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return bytes;
}

// ---- Chunked storage --------------------------------------------------------------------------

TEST(ListByteBuffer, OversizedReservationGetsItsOwnChunkAndStrandsTheFirst) {
    ListByteBuffer<4096> bytes;
    // 5000 bytes cannot fit the default 4096-byte chunk, and a reservation is contiguous, so a
    // chunk of exactly that size is linked behind the head, which keeps used at 0.
    const std::byte* start = bytes.reserveAndCommit(5000);
    const auto* head = bytes.getHead();
    EXPECT_EQ(head->capacity, 4096u);
    EXPECT_EQ(head->used, 0u);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->capacity, 5000u);
    EXPECT_EQ(head->next->used, 5000u);
    EXPECT_EQ(start, head->next->slots.get());

    bytes.reserveAndCommit(1);  // the 5000-byte chunk is full: a default chunk follows
    EXPECT_EQ(bytes.getTail()->capacity, 4096u);
    EXPECT_EQ(bytes.getHead()->used, 0u);
}

TEST(ListElementViewBuffer, SlotCountBeyondTheLimitIsABadArrayLength) {
    using Chunk = ListElementViewBuffer<4096>::Chunk;
    // Each slot holds at least a pointer, so 2^60 slots would need at least 2^63 bytes, more than
    // an array may occupy, and the allocation throws before any memory is touched.
    EXPECT_THROW(Chunk(size_t {1} << 60), std::bad_array_new_length);
    ListBuffer<4096> lists;
    // The declared 2^63 value bytes exceed the 2^62 elements, so the minimum of one byte per
    // element is met and the array length is what gets refused.
    EXPECT_THROW(lists.reserveList(size_t {1} << 62, size_t {1} << 63), std::bad_array_new_length);
}

TEST(ListBuffer, ReservedListIsFilledByRawElements) {
    ListBuffer<4096> lists;
    ListWriteCursor cursor = lists.reserveList(3, 24);
    // Three tag bytes plus the 24 declared value bytes make 27; the tags come on top of what the
    // caller declares.
    EXPECT_EQ(lists.getBytes().getTail()->used, 27u);
    EXPECT_EQ(lists.getViews().getTail()->used, 3u);
    EXPECT_EQ(cursor.list.size, 3u);
    EXPECT_EQ(cursor.written, 0u);

    const uint64_t values[] = {1, 0xFFFFFFFFFFFFFFFF, 0x0102030405060708};
    for (uint64_t value : values) {
        const auto element = scalarElement(0, value);
        cursor.writeRaw(element.data(), element.size());
    }
    EXPECT_TRUE(cursor.isFull());
    // The eight stored bytes are all ones, which read as a signed long give -1, while the dump
    // below prints the same bits unsigned.
    EXPECT_EQ(cursor.list[1].getValue<long>(), -1);
    EXPECT_EQ(cursor.list[2].getValue<unsigned long>(), 0x0102030405060708u);
    EXPECT_EQ(bytesAt(cursor.list[2].ptr, 9), scalarElement(0, 0x0102030405060708));
    EXPECT_EQ(dumpList(cursor.list), "[1, 18446744073709551615, 72623859790382856]\n");
}

TEST(ListBuffer, FullViewChunkSendsTheNextListToANewChunk) {
    ListBuffer<4096> lists;
    // The view chunk holds 4096 slots, so this list fills it exactly and must not yet cause a
    // second one; the single slot asked for next does.
    const ListWriteCursor first = lists.reserveList(4096, 4096);
    EXPECT_EQ(first.list.elements, lists.getViews().getHead()->slots.get());
    EXPECT_EQ(lists.getViews().getHead()->next, nullptr);
    const ListWriteCursor second = lists.reserveList(1, 8);
    ASSERT_NE(lists.getViews().getHead()->next, nullptr);
    EXPECT_EQ(second.list.elements, lists.getViews().getHead()->next->slots.get());
}

TEST(ListBuffer, ClearLeavesOneEmptyChunkOfEachKindWithZeroedSlots) {
    ListBuffer<4096> lists;
    const ListValue values[] = {1L, 2.5, CustomBool(1)};
    lists.insert(values);
    // 5000 slots and 10000 bytes both exceed the default chunk, so each buffer has grown beyond
    // its head before the clear.
    lists.reserveList(5000, 5000);
    lists.clear();

    const auto* byteHead = lists.getBytes().getHead();
    EXPECT_EQ(byteHead->capacity, 4096u);
    EXPECT_EQ(byteHead->used, 0u);
    EXPECT_EQ(byteHead->next, nullptr);
    const auto* viewHead = lists.getViews().getHead();
    EXPECT_EQ(viewHead->capacity, 4096u);
    EXPECT_EQ(viewHead->used, 0u);
    EXPECT_EQ(viewHead->next, nullptr);
    // The insert above wrote the first three slots. They must be null again, because a null ptr is
    // how the cursor tests recognise a slot that was not written.
    for (size_t i = 0; i < viewHead->capacity; ++i) {
        ASSERT_EQ(viewHead->slots[i].ptr, nullptr) << "slot " << i;
    }
}

TEST(ListBuffer, InsertWritesEveryValueKindInStorageForm) {
    ListBuffer<4096> lists;
    const float floats[] = {1.0f, 2.0f, 3.0f};
    const char text[] = "hello";
    const ListValue inner[] = {7L};
    // Inserted first because the outer element stores only the pointer to these views and their
    // count, not a copy of them.
    const ListView nested = lists.insert(inner);
    const ListValue values[] = {-2L,
                                5UL,
                                -2.75,
                                CustomBool(1),
                                std::string_view(text, 5),
                                std::span<const float>(floats),
                                nested};
    const ListView list = lists.insert(values);
    ASSERT_EQ(list.size, 7u);

    EXPECT_EQ(bytesAt(list[0].ptr, 9), scalarElement(0, 0xFFFFFFFFFFFFFFFE));
    EXPECT_EQ(bytesAt(list[1].ptr, 9), scalarElement(1, 5));
    // 2.75 is 1.375 * 2, so sign and exponent give C00 and the fraction .375 gives the 6 that
    // follows.
    EXPECT_EQ(bytesAt(list[2].ptr, 9), scalarElement(2, 0xC006000000000000));  // -2.75
    EXPECT_EQ(bytesAt(list[3].ptr, 2), (std::vector<uint8_t> {3, 1}));

    // A string: the length, then the pointer; an embedding and a list: the pointer, then the
    // count. Elements lie back to back.
    uint64_t fields[2];
    EXPECT_EQ(std::to_integer<int>(*list[4].ptr), 4);
    std::memcpy(fields, list[4].ptr + 1, 16);
    EXPECT_EQ(fields[0], 5u);
    // The stored pointer is the caller's own, so the text is not copied and has to outlive the
    // list; the floats below are checked the same way.
    EXPECT_EQ(fields[1], reinterpret_cast<uint64_t>(text));
    EXPECT_EQ(std::to_integer<int>(*list[5].ptr), 5);
    std::memcpy(fields, list[5].ptr + 1, 16);
    EXPECT_EQ(fields[0], reinterpret_cast<uint64_t>(floats));
    EXPECT_EQ(fields[1], 3u);
    EXPECT_EQ(std::to_integer<int>(*list[6].ptr), 6);
    std::memcpy(fields, list[6].ptr + 1, 16);
    EXPECT_EQ(fields[0], reinterpret_cast<uint64_t>(nested.elements));
    EXPECT_EQ(fields[1], 1u);
    // Numbers take 9 bytes with their tag, the bool 2, the string and the embedding 17 each, so
    // the last element starts 63 bytes after the first.
    EXPECT_EQ(list[6].ptr, list[0].ptr + 9 + 9 + 9 + 2 + 17 + 17);

    EXPECT_EQ(list[4].getValue<std::string_view>(), "hello");
    EXPECT_EQ(list[5].getValue<std::span<const float>>().data(), floats);
    // Both -2 and -2.75 print as 18446744073709551614: the double loses its fraction and the
    // negative result appears as unsigned. The embedding leaves nothing between its commas.
    EXPECT_EQ(dumpList(list), "[18446744073709551614, 5, 18446744073709551614, 1, hello, , [7]]\n");
}

TEST(ListBuffer, EmptyInsertIsAnEmptyList) {
    ListBuffer<4096> lists;
    const ListView empty = lists.insert({});
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(lists.getBytes().getTail()->used, 0u);
    EXPECT_EQ(dumpList(empty), "[]\n");
}

// ---- The write cursor never passes its reservation --------------------------------------------

class CursorOverrun : public ::testing::Test {
protected:
    // Fills the byte chunk around the list with a marker, so that a stray write shows.
    ListWriteCursor reserve(size_t count, size_t valueBytes) {
        ListWriteCursor cursor = lists.reserveList(count, valueBytes);
        // Reserved right after the list under test, so its 17 bytes (one tag, 16 of value) are the
        // first that an overrun would hit. The order of the two reservations matters.
        following = lists.reserveList(1, 16);
        std::memset(following.bytePos, 0xAB, 17);
        return cursor;
    }

    void expectFollowingUntouched() const {
        EXPECT_EQ(bytesAt(following.bytePos, 17), std::vector<uint8_t>(17, 0xAB));
        // No element was ever recorded here, so a pointer would mean that the cursor had written
        // past its own view slots.
        EXPECT_EQ(following.list[0].ptr, nullptr);
    }

    ListBuffer<4096> lists;
    ListWriteCursor following;
};

TEST_F(CursorOverrun, TooFewValueBytesRefuseTheElementThatDoesNotFit) {
    ListWriteCursor cursor = reserve(2, 9);  // declares 9 value bytes, two Int64 need 16
    const auto element = scalarElement(0, 42);
    cursor.writeRaw(element.data(), element.size());
    // 2 tags and 9 value bytes make 11; the first element uses 9, so 2 are left. The copy shows
    // that the refused write moves nothing.
    const ListWriteCursor before = cursor;
    try {
        cursor.writeRaw(element.data(), element.size());
        FAIL() << "no exception";
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(),
                     "List value overrun: element 2 of 2 needs 9 bytes but only 2 of the "
                     "list's reserved bytes are left");
    }
    EXPECT_EQ(cursor.bytePos, before.bytePos);
    EXPECT_EQ(cursor.written, 1u);
    EXPECT_EQ(cursor.list[1].ptr, nullptr);
    expectFollowingUntouched();
}

TEST_F(CursorOverrun, SixteenByteValueIsRefusedWithoutItsRoom) {
    // Only 4 bytes are set aside, while a string element needs 17: its tag, the length and the
    // pointer.
    ListWriteCursor cursor = reserve(2, 2);
    const char text[] = "x";
    EXPECT_THROW(cursor.writeValue(ListBufferTypeTag::String, std::string_view(text, 1)),
                 QuorixException);
    EXPECT_EQ(cursor.written, 0u);
    expectFollowingUntouched();
}

TEST_F(CursorOverrun, ElementBeyondTheListsCountIsRefused) {
    ListWriteCursor cursor = reserve(1, 16);
    const uint8_t boolean[] = {3, 1};
    // The bool uses 2 of the 17 reserved bytes, so plenty of room is left and only the element
    // count can refuse the next write.
    cursor.writeRaw(boolean, 2);
    ASSERT_TRUE(cursor.isFull());
    try {
        cursor.writeRaw(boolean, 2);
        FAIL() << "no exception";
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(),
                     "List value overrun: element 2 written to a list that reserved 1 elements");
    }
    EXPECT_THROW(cursor.recordView(following.bytePos), QuorixException);
    EXPECT_EQ(cursor.written, 1u);
    expectFollowingUntouched();
}

TEST(ListReservation, TooFewValueBytesAreRefusedTooManyAreHarmless) {
    ListBuffer<4096> lists;
    EXPECT_THROW(lists.reserveList(3, 2), QuorixException);  // under 1 byte per element
    try {
        lists.reserveList(4, 3);
        FAIL() << "no exception";
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid list value: 3 value bytes declared for 4 elements (each element "
                     "takes at least 1 byte)");
    }
    // Both refusals come before anything is committed, so a failed reservation uses up no buffer
    // space.
    EXPECT_EQ(lists.getBytes().getTail()->used, 0u);
    EXPECT_TRUE(lists.reserveList(0, 0).isFull());
    EXPECT_NO_THROW(lists.reserveList(2, 32));

    // More than the elements can use is accepted, and only what they can use is set aside.
    const size_t before = lists.getBytes().getTail()->used;
    // The value bytes are capped at 16 per element, so one element sets aside 17 in total. The
    // difference is meaningful because both readings concern the same tail chunk.
    const ListWriteCursor generous = lists.reserveList(1, 1000000);
    EXPECT_EQ(lists.getBytes().getTail()->used - before, 1u + 16u);
    EXPECT_EQ(generous.bytesLeft(), 17u);
    EXPECT_TRUE(lists.reserveList(0, 8).isFull());
}

// ---- Debug dump -------------------------------------------------------------------------------

TEST(ListDump, NestedListsPrintInlineAndEmbeddingsLeaveAnEmptyPlace) {
    ListBuffer<4096> lists;
    const ListValue inner[] = {2L, 3L};
    const ListValue outer[] = {1L, lists.insert(inner), std::string_view("x")};
    // Only the outermost list ends with a line break; the inner one is printed in place.
    EXPECT_EQ(dumpList(lists.insert(outer)), "[1, [2, 3], x]\n");

    const float floats[] = {1.0f};
    const ListValue withEmbedding[] = {1L, std::span<const float>(floats)};
    EXPECT_EQ(dumpList(lists.insert(withEmbedding)), "[1, ]\n");

    const ListValue holdingEmpty[] = {lists.insert({}), lists.insert({})};
    EXPECT_EQ(dumpList(lists.insert(holdingEmpty)), "[[], []]\n");
}

TEST(ListDump, OneElementPrintsWithOrWithoutItsLineBreak) {
    ListBuffer<4096> lists;
    const float floats[] = {1.0f};
    const ListValue inner[] = {2L, 3L};
    const ListValue values[] = {-1L,
                                2.75,
                                9223372036854775808.0,
                                -1.0,
                                CustomBool(1),
                                std::string_view("line\n"),
                                std::span<const float>(floats),
                                lists.insert(inner)};
    const ListView list = lists.insert(values);
    struct Case {
        size_t index;
        const char* alone;
        const char* inList;
    };
    const Case cases[] = {
        {0, "18446744073709551615\n", "18446744073709551615"},
        {1, "2\n", "2"},
        {2, "9223372036854775808\n", "9223372036854775808"},
        {3, "18446744073709551615\n", "18446744073709551615"},
        {4, "1\n", "1"},
        {5, "line\n\n", "line\n"},
        {6, "", ""},
        {7, "[2, 3]\n", "[2, 3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(dumpElement(list[c.index], false), c.alone);
        EXPECT_EQ(dumpElement(list[c.index], true), c.inList);
    }
}

TEST(ListDump, UnknownTagIsFatal) {
    // Tag 7 lies just above 6, the list tag and the highest one that the storage test sees
    // written.
    const std::byte element[] = {std::byte {7}, std::byte {0}};
    const ListElementView view {element};
    const ListView list {&view, 1};
    try {
        dumpList(list);
        FAIL() << "no exception";
    } catch (const FatalException& e) {
        EXPECT_STREQ(e.what(), "Unknown ListBufferTypeTag.");
    }
    EXPECT_THROW(dumpElement(view, false), FatalException);
}

// A list nested `levels` deep, the innermost holding the number 1.
ListView nestedList(ListBuffer<4096>& lists, size_t levels) {
    const ListValue innermost[] = {1L};
    ListView list = lists.insert(innermost);
    // The innermost list already counts as one level, so levels = 3 wraps twice and gives [[[1]]].
    for (size_t level = 1; level < levels; ++level) {
        const ListValue wrapper[] = {list};
        list = lists.insert(wrapper);
    }
    return list;
}

TEST(ListDump, NestingIsBoundedByTheSystemLimit) {
    ListBuffer<4096> lists;
    // Exactly at the limit still prints; one level more is refused below. The expected texts spell
    // out 64, so they must change together with the constant.
    const std::string deepest = dumpList(nestedList(lists, MAX_LIST_NESTING));
    EXPECT_EQ(deepest, std::string(64, '[') + "1" + std::string(64, ']') + "\n");
    try {
        dumpList(nestedList(lists, MAX_LIST_NESTING + 1));
        FAIL() << "no exception";
    } catch (const QuorixException& e) {
        EXPECT_STREQ(e.what(), "DebugDump: list value nested deeper than 64 levels");
    }
}

TEST(ListDump, SelfReferringListIsRefusedNotLooped) {
    // Storage forged so that a list's only element is the list itself.
    ListBuffer<4096> lists;
    ListWriteCursor cursor = lists.reserveList(1, 16);
    // The element stores the address of the very view slot that this write fills, with a count of
    // 1, so following it leads back to the same element. The nesting limit is what ends the
    // descent.
    cursor.writeValue(ListBufferTypeTag::List, cursor.list);
    EXPECT_THROW(dumpList(cursor.list), QuorixException);
}

}  // namespace
