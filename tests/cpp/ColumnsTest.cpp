/*
 * Checks the column classes through what a caller can observe: identity, size, text dump, copying,
 * resizing and the refusal of unsuitable sources. The first tests loop over the class table, while
 * later ones build columns by hand and often handle them through the base class. Expected dumps
 * and assertion messages are written out in full, so a changed character, or a changed number in
 * an assertion's site, fails a test. Small helpers turn a dump, an address or a thrown
 * FatalException into a string for these comparisons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ColumnClassTable.h"
#include "common/QuorixException.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ValueTypes.h"

namespace {

using namespace db;
using column_table::CLASS_ROWS;

std::string dumpOf(const Column& column) {
    std::ostringstream out;
    column.dump(out);
    return out.str();
}

// Formats the pointer with the stream's own rules, so the result can be compared with the "@" line
// of a vector dump on the same platform.
std::string addressOf(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// The message of the FatalException that `operation` throws (fails the test when none).
std::string fatalMessage(const std::function<void()>& operation) {
    // Only FatalException is caught. Another exception type passes through, and GoogleTest then
    // reports it as a failure of the running test.
    try {
        operation();
    } catch (const FatalException& e) {
        return e.what();
    }
    // ADD_FAILURE records the failure without leaving the function, so an empty message still has
    // to be returned.
    ADD_FAILURE() << "no FatalException";
    return {};
}

// Builds the complete what() text, including its final newline. `site` holds the source path and
// number joined by a colon, such as storage/columns/ColumnSet:68, so moving that assertion in its
// source means updating the expected site here.
std::string assertionText(const char* condition, const char* site, const char* message) {
    return std::string("Internal Error: The assertion '") + condition + "' failed at " + site +
           "\n" + message + "\n";
}

// ---- Identity of every class ------------------------------------------------------------------

TEST(ColumnClasses, KindIdsKindsAndTypeNamesMatchTheTable) {
    for (const auto& row : CLASS_ROWS) {
        // The checks below run on the same lines for each row; the trace adds the type name to a
        // failure, which shows the row at fault.
        SCOPED_TRACE(row.typeName);
        const auto column = row.make();
        EXPECT_EQ(column->getKind(), row.kind);
        // The casts turn the reported kinds into plain numbers that compare with the table's.
        EXPECT_EQ(static_cast<unsigned>(column->getContainerKind()), row.container);
        EXPECT_EQ(static_cast<unsigned>(column->getInternalKind()), row.internal);
        EXPECT_EQ(column->getTypeName(), row.typeName);
    }
}

TEST(ColumnClasses, NewColumnsAreEmptyExceptTheNullConstant) {
    for (const auto& row : CLASS_ROWS) {
        SCOPED_TRACE(row.typeName);
        // Kind 540 is ColumnConst<PropertyNull>. It has its one value from construction, while
        // other constants stay empty until set.
        const size_t expected = row.kind == 540 ? 1 : 0;
        EXPECT_EQ(row.make()->size(), expected);
    }
}

// ---- Value types ------------------------------------------------------------------------------

TEST(ValueTypes, DefaultsAndNames) {
    // A default ID holds the largest value of its integer type, 65535 for 16 bits, and isValid()
    // treats that value as no ID. Zero is therefore not the unset state.
    EXPECT_EQ((ID<unsigned short, 4>().getValue()), 65535u);
    EXPECT_EQ((ID<unsigned int, 6>().getValue()), 4294967295u);
    EXPECT_EQ((ID<unsigned long, 1>().getValue()), 18446744073709551615ul);
    EXPECT_FALSE((ID<unsigned long, 1>().isValid()));
    EXPECT_EQ(TemplateCommitHash<1>().getValue(), 18446744073709551615ul);
    EXPECT_EQ(getValueTypeName(ValueType::Invalid), "Invalid");
    EXPECT_EQ(getValueTypeName(ValueType::Embedding), "Embedding");
    // 7 has no name, so the lookup gives nullopt instead of a placeholder text.
    EXPECT_EQ(getValueTypeName(static_cast<ValueType>(7)), std::nullopt);
}

TEST(ValueTypes, EntityListCopiesDeeplyAndMovesOut) {
    EntityList list;
    EXPECT_EQ(list.capacity(), 0u);
    list.append({0, 5});
    list.append({1, 7});
    list.append({2, 9});

    // The copy needs entries of its own: writing 42 into it must leave the source's 5 in place.
    EntityList copy(list);
    copy[0].id = 42;
    EXPECT_EQ(list[0].id, 5u);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[2], (EntityListEntry {2, 9}));

    // A moved-from list must be empty and without storage, so both its size and its capacity are
    // checked.
    EntityList moved(std::move(list));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(list.size(), 0u);      // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(list.capacity(), 0u);  // NOLINT(bugprone-use-after-move)

    EntityList target;
    // Gives the target an entry before the move, which shows that assignment replaces the
    // contents: the size becomes 3, not 4.
    target.append({1, 1});
    target = std::move(moved);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(moved.capacity(), 0u);  // NOLINT(bugprone-use-after-move)

    target = target;  // self-assignment changes nothing
    EXPECT_EQ(target[1], (EntityListEntry {1, 7}));

    // Copied into a value, because the temporary list is gone at the end of this statement. An
    // entry appended without arguments has kind 0 and the largest 64-bit id.
    const EntityListEntry fresh = EntityList().append();
    EXPECT_EQ(fresh.kind, 0u);
    EXPECT_EQ(fresh.id, 18446744073709551615ul);
}

// ---- Dumps ------------------------------------------------------------------------------------

struct DumpCase {
    const char* name;
    // A factory rather than a column, so that the loop builds each column under its own trace and
    // owns it for one pass.
    std::function<std::unique_ptr<Column>()> make;
    const char* expectedValues;  // the lines after a vector's two header lines
};

// Callers name T explicitly, since it cannot be deduced from a braced list.
template <typename T>
std::unique_ptr<Column> vectorOf(std::vector<T> values) {
    auto column = std::make_unique<ColumnVector<T>>();
    column->getRaw().assign(values.begin(), values.end());
    return column;
}

// Spans only view their floats, so the array has static storage and outlives the columns built
// from it.
const float FLOATS[] = {1.5f, 2.5f};
// An address with a known number, used only to be printed as decimal 4096; no Change object exists
// there.
const Change* const CHANGE_AT_4096 = reinterpret_cast<const Change*>(uintptr_t {4096});

TEST(ColumnDump, VectorsWriteHeaderThenOneRenderingPerElement) {
    // Numbers are rendered as unsigned 64-bit integers: -1 becomes 2^64 - 1, and -2.9 is cut to -2
    // and becomes 2^64 - 2, while 1e19 exceeds the signed range but still fits. A PropertyType
    // shows its first number only. Embeddings, ID lists and entity lists write nothing, not even a
    // line end, so an optional embedding column shows a line for its absent element alone. An
    // empty string does give an empty line.
    const DumpCase cases[] = {
        {"empty", [] { return vectorOf<long>({}); }, ""},
        {"long", [] { return vectorOf<long>({-1, 0, 42}); }, "18446744073709551615\n0\n42\n"},
        {"unsigned long", [] { return vectorOf<unsigned long>({7}); }, "7\n"},
        {"double truncates", [] { return vectorOf<double>({2.9, -0.5, -2.9, 1e19}); },
         "2\n0\n18446744073709551614\n10000000000000000000\n"},
        {"id", [] { return vectorOf<ID<unsigned long, 1>>({ID<unsigned long, 1>(3), {}}); },
         "3\n18446744073709551615\n"},
        {"short id", [] { return vectorOf<ID<unsigned short, 4>>({{}}); }, "65535\n"},
        {"bool", [] { return vectorOf<CustomBool>({CustomBool(1), CustomBool(0)}); }, "1\n0\n"},
        {"value type", [] { return vectorOf<ValueType>({ValueType::String}); }, "4\n"},
        {"commit hash", [] { return vectorOf<TemplateCommitHash<1>>({TemplateCommitHash<1>(255)}); },
         "255\n"},
        {"property type", [] { return vectorOf<PropertyType>({PropertyType(300, 7)}); }, "300\n"},
        {"pointer", [] { return vectorOf<const Change*>({CHANGE_AT_4096}); }, "4096\n"},
        {"string", [] { return vectorOf<std::string>({"ab", ""}); }, "ab\n\n"},
        {"string view", [] { return vectorOf<std::string_view>({"xy"}); }, "xy\n"},
        {"embedding", [] { return vectorOf<std::span<const float>>({FLOATS, FLOATS}); }, ""},
        {"node id list", [] { return vectorOf<std::vector<ID<unsigned long, 0>>>({{}, {}}); }, ""},
        {"entity list", [] { return vectorOf<EntityList>({EntityList()}); }, ""},
        {"optional long", [] { return vectorOf<std::optional<long>>({-1, std::nullopt}); },
         "18446744073709551615\nnull\n"},
        {"optional double", [] { return vectorOf<std::optional<double>>({3.7, std::nullopt}); },
         "3\nnull\n"},
        {"optional string", [] { return vectorOf<std::optional<std::string>>({"s", std::nullopt}); },
         "s\nnull\n"},
        {"optional embedding",
         [] { return vectorOf<std::optional<std::span<const float>>>({FLOATS, std::nullopt}); },
         "null\n"},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto column = c.make();
        // The second header line holds the address of the column itself, which differs from run to
        // run and so has to be computed from the object being dumped.
        const std::string expected = "Vec, sz=" + std::to_string(column->size()) + "\n@" +
                                     addressOf(column.get()) + "\n" + c.expectedValues;
        EXPECT_EQ(dumpOf(*column), expected);
    }
}

TEST(ColumnDump, ListColumnsPrintTheirListValues) {
    // Holds the storage behind the list views, so it is declared before the columns and outlives
    // them.
    ListBuffer<4096> lists;
    const ListValue inner[] = {2L, 3L};
    // The inner list goes in first because the outer one contains its view.
    const ListView nested = lists.insert(inner);
    const ListValue outer[] = {1L, nested, std::string_view("x")};
    const ListView list = lists.insert(outer);

    ColumnVector<ListView> listColumn;
    listColumn.getRaw().push_back(list);
    EXPECT_EQ(dumpOf(listColumn), "Vec, sz=1\n@" + addressOf(&listColumn) + "\n[1, [2, 3], x]\n");

    ColumnVector<ListElementView> elements;
    // Iterating the list view yields its three top-level elements; the nested list counts as one
    // and is printed in brackets on a single line.
    elements.getRaw().assign(list.begin(), list.end());
    EXPECT_EQ(dumpOf(elements), "Vec, sz=3\n@" + addressOf(&elements) + "\n1\n[2, 3]\nx\n");

    ColumnConst<ListView> constant;
    // A constant writes neither the size nor the address line.
    constant.set(nested);
    EXPECT_EQ(dumpOf(constant), "[2, 3]\n");
}

TEST(ColumnDump, ConstantsWriteOnlyTheirValueEvenWhenEmpty) {
    ColumnConst<PropertyNull> null;
    EXPECT_EQ(dumpOf(null), "null\n");

    ColumnConst<long> number;
    number.set(-2);
    // Clearing sets the size to 0 but keeps the value, so the dump still shows -2, rendered as
    // 2^64 - 2.
    number.clear();
    EXPECT_EQ(number.size(), 0u);
    EXPECT_EQ(dumpOf(number), "18446744073709551614\n");

    ColumnConst<std::optional<std::string>> absent;
    absent.set(std::nullopt);
    EXPECT_EQ(dumpOf(absent), "null\n");

    ColumnConst<std::span<const float>> embedding;
    // As in a vector, an embedding has no rendering, which leaves the whole dump empty.
    embedding.set(FLOATS);
    EXPECT_EQ(dumpOf(embedding), "");
}

// ---- assign and assignFromLine ----------------------------------------------------------------

TEST(ColumnAssign, VectorCopiesWholeColumnOrARange) {
    ColumnVector<long> source;
    for (long i = 0; i < 10; ++i) {
        source.getRaw().push_back(i * 10);
    }
    ColumnVector<long> target;
    // Old elements show that assigning replaces the contents instead of appending to them.
    target.getRaw() = {99, 98};

    // The arguments are the start and the count: three lines from index 2 of 0, 10, 20, ... give
    // 20, 30 and 40.
    target.assignFromLine(&source, 2, 3);
    EXPECT_EQ(std::vector<long>(target.getRaw().begin(), target.getRaw().end()),
              (std::vector<long> {20, 30, 40}));

    target.assign(&source);
    EXPECT_EQ(target.size(), 10u);
    // Assigning a column to itself must not empty it before the copy; the last element stays 90.
    target.assign(&target);
    EXPECT_EQ(target.getRaw()[9], 90);

    // Source and target share storage here, so the elements at 7 and 8 must survive until they
    // have been moved to the front.
    target.assignFromLine(&target, 7, 2);  // a range of itself
    EXPECT_EQ(std::vector<long>(target.getRaw().begin(), target.getRaw().end()),
              (std::vector<long> {70, 80}));
}

TEST(ColumnAssign, VectorRangeOutsideTheSourceIsRefusedUnchanged) {
    ColumnVector<std::string> source;
    source.getRaw() = {"a", "b", "c"};
    ColumnVector<std::string> target;
    target.getRaw() = {"keep"};
    // Start 2 plus count 2 reaches 4, one past the three source elements.
    EXPECT_THROW(target.assignFromLine(&source, 2, 2), FatalException);
    // A start beyond the end is refused even when the count is 0.
    EXPECT_THROW(target.assignFromLine(&source, 4, 0), FatalException);
    // The range is checked before the target is touched, so both refusals leave its contents
    // alone.
    EXPECT_EQ(target.getRaw(), std::vector<std::string> {"keep"});
    // A start equal to the size is allowed with count 0 and gives an empty column.
    target.assignFromLine(&source, 3, 0);
    EXPECT_EQ(target.size(), 0u);
}

TEST(ColumnAssign, ConstantCopiesValueAndEmptiness) {
    ColumnConst<unsigned long> source;
    source.set(7);
    ColumnConst<unsigned long> target;
    target.set(3);

    // A constant ignores the start line, so 99 is accepted. With count 0 the target becomes empty
    // and keeps its old value 3.
    target.assignFromLine(&source, 99, 0);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(target.getRaw(), 3u);

    // A positive count copies the value once: five lines still give size 1.
    target.assignFromLine(&source, 99, 5);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_EQ(target.getRaw(), 7u);

    // The source is now empty but still holds 7; the target takes over the emptiness, and its raw
    // value reads 7 as well.
    source.clear();
    target.assign(&source);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(target.getRaw(), 7u);
}

// One refused copy: which target and source to build, which of the two calls to make, and the
// exact message expected.
struct RefusedAssign {
    const char* name;
    std::function<std::unique_ptr<Column>()> target;
    std::function<std::unique_ptr<Column>()> source;  // may return null
    // Selects assignFromLine when true and assign when false; their messages differ.
    bool fromLine;
    std::string expected;
};

// Returns the factory instead of a column, so the case table can be built without creating
// columns. The explicit conversion makes the lambda return the base pointer that std::function
// asks for.
template <typename C>
std::function<std::unique_ptr<Column>()> maker() {
    return [] {
        auto column = std::make_unique<C>();
        return std::unique_ptr<Column>(std::move(column));
    };
}

// Stands for a missing source: its get() passes a null pointer to the call under test.
std::function<std::unique_ptr<Column>()> nothing() {
    return [] { return std::unique_ptr<Column>(); };
}

TEST(ColumnAssign, WrongSourceClassIsRefusedWithTheDocumentedAssertion) {
    // Each container class has its own assertion and wording, and in most of them assign and
    // assignFromLine differ too, so a message identifies the exact check that fired.
    const std::string vecAssign = assertionText(
        "otherCol", "storage/columns/ColumnVector:98",
        "ColumnVector::assign: other is not a ColumnVector of the same type");
    const std::string vecLine = assertionText(
        "otherCol", "storage/columns/ColumnVector:104",
        "ColumnVector::assignFromLine: other is not a ColumnVector of the same type");
    const std::string constAssign =
        assertionText("otherCol", "storage/columns/ColumnConst:59",
                      "ColumnConst::assign: other is not a ColumnConst of the same type");
    const std::string constLine = assertionText(
        "otherCol", "storage/columns/ColumnConst:66",
        "ColumnConst::assignFromLine: other is not a ColumnConst of the same type");
    const std::string setAssign =
        assertionText("otherCol", "storage/columns/ColumnSet:68",
                      "ColumnSet::assign: other is not a ColumnSet of the same type");
    const std::string maskAssign =
        assertionText("otherCol", "storage/columns/ColumnMask:113",
                      "ColumnMask::assign: other is not a ColumnMask of the same type");
    const std::string maskLine =
        assertionText("otherCol", "storage/columns/ColumnMask:119",
                      "ColumnMask::assignFromLine: other is not a ColumnMask of the same type");

    using Id1 = ID<unsigned long, 1>;
    using Id2 = ID<unsigned long, 2>;
    // The source must be of exactly the target's class. IDs of equal width but different numbers
    // do not mix, nor do a vector and a constant of the same element type. A null source meets the
    // same assertion as a wrong class.
    const RefusedAssign cases[] = {
        {"long from unsigned long", maker<ColumnVector<long>>(),
         maker<ColumnVector<unsigned long>>(), false, vecAssign},
        {"ids of the same width", maker<ColumnVector<Id1>>(), maker<ColumnVector<Id2>>(), false,
         vecAssign},
        {"vector from const", maker<ColumnVector<long>>(), maker<ColumnConst<long>>(), false,
         vecAssign},
        {"vector from null", maker<ColumnVector<long>>(), nothing(), false, vecAssign},
        {"vector range from const", maker<ColumnVector<long>>(), maker<ColumnConst<long>>(), true,
         vecLine},
        {"const from vector", maker<ColumnConst<long>>(), maker<ColumnVector<long>>(), false,
         constAssign},
        {"const from other const", maker<ColumnConst<long>>(), maker<ColumnConst<double>>(), false,
         constAssign},
        {"const range from null", maker<ColumnConst<long>>(), nothing(), true, constLine},
        {"set of other ids", maker<ColumnSet<Id1>>(), maker<ColumnSet<Id2>>(), false, setAssign},
        {"mask from bool vector", maker<ColumnMask>(), maker<ColumnVector<CustomBool>>(), false,
         maskAssign},
        {"mask range from null", maker<ColumnMask>(), nothing(), true, maskLine},
    };
    for (const RefusedAssign& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = c.target();
        const auto source = c.source();
        EXPECT_EQ(fatalMessage([&] {
                      if (c.fromLine) {
                          // The range 0, 0 would be valid even for an empty source, so only the
                          // class check can cause the failure.
                          target->assignFromLine(source.get(), 0, 0);
                      } else {
                          target->assign(source.get());
                      }
                  }),
                  c.expected);
    }
}

// ---- Resizing ---------------------------------------------------------------------------------

TEST(ColumnVectorResize, NewElementsAreValueInitialisedEvenOverUsedStorage) {
    ColumnVector<long> numbers;
    // Leaves sevens in the storage; clear keeps the capacity, so resizing to 8 reuses that memory
    // and would expose them if new elements were not set to zero.
    numbers.getRaw().assign(8, 7);
    numbers.clear();
    EXPECT_GE(numbers.getRaw().capacity(), 8u);
    numbers.resize(8);
    EXPECT_TRUE(std::all_of(numbers.getRaw().begin(), numbers.getRaw().end(),
                            [](long v) { return v == 0; }));

    ColumnVector<ID<unsigned int, 6>> ids;
    ids.resize(2);
    // Value-initialising an ID runs its default constructor, which gives the largest 32-bit value
    // and not 0.
    EXPECT_EQ(ids.getRaw()[1].getValue(), 4294967295u);
    // IDs get their default value here as well.
    ids.resizeForOverwrite(3);
    EXPECT_EQ(ids.getRaw()[2].getValue(), 4294967295u);

    ColumnVector<double> doubles;
    doubles.resizeForOverwrite(4);
    // Only the size is checked for doubles; their values are left unread, since this call is for
    // elements the caller writes next.
    EXPECT_EQ(doubles.size(), 4u);
}

// ---- Set, mask and string table ---------------------------------------------------------------

TEST(ColumnSet, DumpsSizeThenElementsAndCopies) {
    using Id1 = ID<unsigned long, 1>;
    ColumnSet<Id1> set;
    EXPECT_EQ(dumpOf(set), "ColumnSet of size=0\n");
    // The second 4 is a duplicate, so the set holds two elements.
    set.getRaw() = {Id1(4), Id1(9), Id1(4)};
    // The header comes first, but the test does not rely on the order of the elements, so their
    // lines are collected and sorted before the comparison.
    std::istringstream lines(dumpOf(set));
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, "ColumnSet of size=2");
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        values.push_back(line);
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string> {"4", "9"}));

    ColumnSet<Id1> copy;
    copy.assign(&set);
    EXPECT_EQ(copy.size(), 2u);
    // Self-assignment must keep both elements.
    copy.assign(&copy);
    EXPECT_EQ(copy.getRaw(), set.getRaw());
}

TEST(ColumnSet, AssignFromLineAlwaysFails) {
    ColumnSet<ID<unsigned long, 2>> set;
    const std::string expected =
        assertionText("false", "storage/columns/ColumnSet:74",
                      "ColumnSet::assignFromLine: not implemented for ColumnSet");
    // The source is of the right class and the range is empty, so the refusal depends on neither;
    // a null source below gives the same message.
    EXPECT_EQ(fatalMessage([&] { set.assignFromLine(&set, 0, 0); }), expected);
    EXPECT_EQ(fatalMessage([&] { set.assignFromLine(nullptr, 5, 1); }), expected);
}

TEST(ColumnMask, DumpsBytesAndCopiesRanges) {
    ColumnMask mask;
    mask.getRaw() = {1, 0, 1};
    // Mask bytes are printed as numbers, not as the characters with those codes.
    EXPECT_EQ(dumpOf(mask), "ColumnMask of size=3\n1\n0\n1\n");

    ColumnMask part;
    // Start 1 and count 2 skip the first byte of 1, 0, 1.
    part.assignFromLine(&mask, 1, 2);
    EXPECT_EQ(part.getRaw(), (std::vector<uint8_t> {0, 1}));
    part.assign(&mask);
    EXPECT_EQ(part.size(), 3u);
    part.clear();
    EXPECT_EQ(part.size(), 0u);
}

class StringTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Iterates by reference, because the table keeps the address it is given and a loop copy
        // would be gone after each pass.
        for (auto& field : fields) {
            table.addField(&field);
        }
        // Only the first field gets rows; the table still reports two rows although the other
        // fields are empty.
        fields[0].getRaw() = {"r0", "r1"};
    }

    // Declared before the table, so the fields are destroyed after the table that points at them.
    ColumnVector<std::string> fields[3];
    ColumnStringTable table;
};

TEST_F(StringTableTest, NewTableDumpsOneUnterminatedLine) {
    ColumnStringTable empty;
    EXPECT_EQ(empty.getRowCount(), 0u);
    // A table's dump has no final newline, unlike those of the other columns.
    EXPECT_EQ(dumpOf(empty), "ColumnStringTable(fields=0, rows=0)");
    EXPECT_EQ(dumpOf(table), "ColumnStringTable(fields=3, rows=2)");
}

TEST_F(StringTableTest, LaterEqualHeaderWinsAndCallerGetsPreviousHeaders) {
    std::vector<std::string> first {"old"};
    // setHeaders exchanges the two lists: afterwards the caller's vector holds the table's
    // previous headers, which is how "old" comes back from the second call.
    table.setHeaders(first);
    std::vector<std::string> headers {"x", "y", "x"};
    table.setHeaders(headers);
    EXPECT_EQ(headers, std::vector<std::string> {"old"});
    // "x" stands at positions 0 and 2, and the later position wins. Replaced headers such as "old"
    // are no longer found.
    EXPECT_EQ(table.findFieldByHeader("x"), &fields[2]);
    EXPECT_EQ(table.findFieldByHeader("y"), &fields[1]);
    EXPECT_EQ(table.findFieldByHeader("z"), nullptr);
    EXPECT_EQ(table.findFieldByHeader("old"), nullptr);
}

TEST_F(StringTableTest, HeaderBeyondTheFieldsFindsNothing) {
    std::vector<std::string> headers {"a", "b", "c", "d"};
    table.setHeaders(headers);
    // "d" is header 3, but the fields end at index 2, so the lookup gives null instead of reading
    // past them.
    EXPECT_EQ(table.findFieldByHeader("d"), nullptr);
}

TEST_F(StringTableTest, AssignCopiesFieldByFieldAndChecksFieldCount) {
    ColumnVector<std::string> otherFields[3];
    ColumnStringTable other;
    for (auto& field : otherFields) {
        field.getRaw() = {"a", "b", "c"};
        other.addField(&field);
    }
    // Makes the first field differ from the others, so copying the wrong field would show.
    otherFields[0].getRaw()[0] = "first";
    table.assign(&other);
    EXPECT_EQ(fields[0].getRaw(), (std::vector<std::string> {"first", "b", "c"}));
    EXPECT_EQ(table.getRowCount(), 3u);
    // The range applies to each field alike: two rows from row 1 give "b" and "c".
    table.assignFromLine(&other, 1, 2);
    EXPECT_EQ(fields[2].getRaw(), (std::vector<std::string> {"b", "c"}));

    // Shares two of the fields of `other`, so a refused copy that had already written something
    // would show up in otherFields.
    ColumnStringTable twoFields;
    twoFields.addField(&otherFields[0]);
    twoFields.addField(&otherFields[1]);
    EXPECT_EQ(fatalMessage([&] { twoFields.assign(&table); }),
              assertionText("_columns.size() == src->_columns.size()",
                            "storage/columns/ColumnStringTable:31",
                            "ColumnStringTable::assign: field count mismatch"));
    EXPECT_EQ(fatalMessage([&] { twoFields.assignFromLine(&table, 0, 1); }),
              assertionText("_columns.size() == src->_columns.size()",
                            "storage/columns/ColumnStringTable:43",
                            "ColumnStringTable::assignFromLine: field count mismatch"));
    // A string vector is a column too, but not a table, and is refused.
    EXPECT_THROW(twoFields.assign(&otherFields[0]), FatalException);
    // `table` now has two rows, so a partial copy would have cut this field from three rows to
    // two.
    EXPECT_EQ(otherFields[1].size(), 3u);
}

TEST_F(StringTableTest, ClearEmptiesFieldsButKeepsThem) {
    std::vector<std::string> headers {"h0", "h1", "h2"};
    table.setHeaders(headers);
    // Removes the rows only: the fields stay attached and the headers still lead to them.
    table.clear();
    EXPECT_EQ(table.getRowCount(), 0u);
    EXPECT_EQ(table.getFieldCount(), 3u);
    EXPECT_EQ(table.findFieldByHeader("h0"), &fields[0]);
}

}  // namespace
