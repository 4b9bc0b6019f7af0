/*
 * Exercises Dataframe through small frames whose columns come from one LocalMemory and whose names
 * and tags come from one DataframeManager. The fixture's helpers allocate a column, wrap it under
 * a fresh tag and add it to a frame; the tests then check tags, shape, clearing, appending,
 * copying and dumping. Refusals are compared by their full message text in most tests, so
 * rewording an assertion in the storage code changes what is expected here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/QuorixException.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/memory/LocalMemory.h"

namespace {

using namespace db;

// Copies the message into a string before the exception is destroyed. If nothing is thrown, the
// failure is recorded and an empty string is returned, so the caller goes on to its own
// comparison. Exceptions of other types pass through to the test framework.
std::string fatalMessage(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const FatalException& e) {
        return e.what();
    }
    ADD_FAILURE() << "no FatalException";
    return {};
}

// T must be the exact element type of the column: the cast is to a reference, so a mismatch throws
// std::bad_cast instead of giving an empty result. The values are copied out to compare with a
// plain std::vector.
template <typename T>
std::vector<T> valuesOf(const Column* column) {
    const auto& raw = dynamic_cast<const ColumnVector<T>&>(*column).getRaw();
    return std::vector<T>(raw.begin(), raw.end());
}

// Dataframes of columns taken from one memory, named by one manager.
class DataframeTest : public ::testing::Test {
public:
    // Tags keep counting across all frames of a test: with four columns in a first frame, the
    // second frame starts at tag 4. Tests therefore reach appended columns by position. A name is
    // kept as a view, so its characters must outlive its use; string literals do.
    template <typename ColumnT>
    ColumnT* add(Dataframe& df, std::string_view name = {}) {
        ColumnT* column = memory.alloc<ColumnT>();
        NamedColumn* named = NamedColumn::create(&manager, column, manager.allocTag());
        if (!name.empty()) {
            named->rename(name);
        }
        df.addColumn(named);
        return column;
    }

    // Fills the column after it has joined the frame, which works because the frame refers to the
    // column rather than holding its rows.
    template <typename T>
    ColumnVector<T>* addVector(Dataframe& df, std::vector<T> values) {
        auto* column = add<ColumnVector<T>>(df);
        column->getRaw().assign(values.begin(), values.end());
        return column;
    }

    // Sets the value as well; add alone leaves a constant without one.
    template <typename T>
    ColumnConst<T>* addConst(Dataframe& df, T value) {
        auto* column = add<ColumnConst<T>>(df);
        column->set(std::move(value));
        return column;
    }

    // Each test gets a new fixture, so tags start at 0 again. Members are destroyed in reverse
    // order, which takes the manager down before the memory that owns the columns.
    LocalMemory memory;
    DataframeManager manager;
};

// ---- Names and tags ---------------------------------------------------------------------------

TEST_F(DataframeTest, NamesAreViewsByTagAndDefaultToEmpty) {
    // One column is wrapped twice below, under tags 1 and 5, to show that names belong to tags and
    // not to columns.
    Column* column = memory.alloc<ColumnVector<long>>();
    NamedColumn* unnamed = NamedColumn::create(&manager, column, ColumnTag(1));
    EXPECT_EQ(unnamed->getName(), "");

    NamedColumn* fifth = NamedColumn::create(&manager, column, ColumnTag(5));
    const std::string text = "five";
    fifth->rename(text);
    // Names are indexed by tag, so tag 5 needs slots 0 to 5, six in all, although only two named
    // columns exist.
    EXPECT_EQ(manager.getNameCount(), 6u);
    // Equal data pointers prove that the name was not copied; text has to stay alive as long as
    // the name is read.
    EXPECT_EQ(fifth->getName().data(), text.data());
    for (uint32_t tag = 0; tag < 5; ++tag) {
        EXPECT_EQ(manager.getName(ColumnTag(tag)), "");
    }
    EXPECT_EQ(manager.getNamedColumnCount(), 2u);
}

TEST_F(DataframeTest, TagsAreDenseAndIndexTheDataframe) {
    EXPECT_EQ(manager.allocTag().getValue(), 0u);
    EXPECT_EQ(manager.allocTag().getValue(), 1u);

    Dataframe df;
    NamedColumn* zero = NamedColumn::create(&manager, memory.alloc<ColumnMask>(), ColumnTag(0));
    // Tag 3 is used without being allocated, leaving tags 1 and 2 as gaps in the lookup.
    NamedColumn* three = NamedColumn::create(&manager, memory.alloc<ColumnMask>(), ColumnTag(3));
    df.addColumn(three);
    df.addColumn(zero);
    // Column order is the order of adding, whatever the tags are.
    EXPECT_EQ(df.getColumns(), (std::vector<NamedColumn*> {three, zero}));
    EXPECT_EQ(df.getColumnByTag(ColumnTag(0)), zero);
    EXPECT_EQ(df.getColumnByTag(ColumnTag(1)), nullptr);
    EXPECT_EQ(df.getColumnByTag(ColumnTag(2)), nullptr);
    EXPECT_EQ(df.getColumnByTag(ColumnTag(3)), three);
    // Tag 4 lies past the highest tag, unlike the gaps at 1 and 2; both kinds of miss give null.
    EXPECT_EQ(df.getColumnByTag(ColumnTag(4)), nullptr);
}

// ---- Shape ------------------------------------------------------------------------------------

TEST_F(DataframeTest, RowCountAndShape) {
    Dataframe empty;
    EXPECT_EQ(empty.getLogicalRowCount(), 0u);
    EXPECT_TRUE(empty.isRectangular());

    // Without a vector to set the height, constants count as one row.
    Dataframe constantsOnly;
    addConst<long>(constantsOnly, 1);
    add<ColumnConst<PropertyNull>>(constantsOnly);
    EXPECT_EQ(constantsOnly.getLogicalRowCount(), 1u);

    Dataframe mixed;
    addVector<long>(mixed, {1, 2, 3});
    addConst<double>(mixed, 0.5);
    addVector<std::string>(mixed, {"a", "b", "c"});
    EXPECT_EQ(mixed.getLogicalRowCount(), 3u);
    EXPECT_TRUE(mixed.isRectangular());

    // With vectors of 3 and 4 rows, the longer one decides the logical row count.
    Dataframe ragged;
    addVector<long>(ragged, {1, 2, 3});
    addVector<long>(ragged, {1, 2, 3, 4});
    EXPECT_FALSE(ragged.isRectangular());
    EXPECT_EQ(ragged.getLogicalRowCount(), 4u);

    EXPECT_TRUE(ragged.hasSameShape(&ragged));
    EXPECT_FALSE(mixed.hasSameShape(&ragged));
    // Shape ignores row counts: columns of 0 and 1 rows match columns of 3 and 4 rows.
    Dataframe sameKinds;
    addVector<long>(sameKinds, {});
    addVector<long>(sameKinds, {9});
    EXPECT_TRUE(sameKinds.hasSameShape(&ragged));
}

TEST_F(DataframeTest, ShapeCheckRefusesANullColumn) {
    Dataframe df;
    addVector<long>(df, {1});
    // Creating and adding a named column without a column is accepted; the refusal comes only when
    // the shape is checked.
    df.addColumn(NamedColumn::create(&manager, nullptr, manager.allocTag()));
    EXPECT_EQ(fatalMessage([&] { df.isRectangular(); }),
              "Internal Error: The assertion 'ncol && ncol->getColumn()' failed at "
              "storage/dataframe/Dataframe:48\n"
              "Attempted to check shape of dataframe with null column.\n");
}

TEST_F(DataframeTest, ClearEmptiesColumnsButKeepsThem) {
    Dataframe df;
    auto* numbers = addVector<long>(df, {1, 2});
    auto* constant = addConst<long>(df, 4);
    auto* null = add<ColumnConst<PropertyNull>>(df);
    df.clear();
    // This size counts columns, and the pointers taken before the clear are still used below. A
    // cleared constant has size 0, so the frame drops to zero rows instead of the one row that
    // constants otherwise give.
    EXPECT_EQ(df.size(), 3u);
    EXPECT_EQ(numbers->size(), 0u);
    EXPECT_EQ(constant->size(), 0u);
    EXPECT_EQ(null->size(), 0u);
    EXPECT_EQ(df.getLogicalRowCount(), 0u);
}

// ---- Append -----------------------------------------------------------------------------------

TEST_F(DataframeTest, AppendPlacesRowsBelowAndExpandsConstants) {
    // Every destination column is a vector, even the one fed by a constant, since a constant
    // cannot receive rows.
    Dataframe result;
    addVector<long>(result, {});
    addVector<long>(result, {});
    addVector<std::string>(result, {});
    addVector<ID<unsigned long, 1>>(result, {});

    // The longest vector makes this four rows, so the constant 7 is written four times, two empty
    // strings follow "b", and three default IDs follow 5.
    Dataframe first;
    addConst<long>(first, 7);
    addVector<long>(first, {1, 2, 3, 4});
    addVector<std::string>(first, {"a", "b"});  // shorter: the rest default
    addVector<ID<unsigned long, 1>>(first, {ID<unsigned long, 1>(5)});
    result.append(&first);

    // One row here: the constant 8 is written once, and the empty ID vector still contributes one
    // default, keeping all destination columns at five rows.
    Dataframe second;
    addConst<long>(second, 8);
    addVector<long>(second, {5});
    addVector<std::string>(second, {"c"});
    addVector<ID<unsigned long, 1>>(second, {});
    result.append(&second);

    const auto& columns = result.getColumns();
    EXPECT_EQ(valuesOf<long>(columns[0]->getColumn()), (std::vector<long> {7, 7, 7, 7, 8}));
    EXPECT_EQ(valuesOf<long>(columns[1]->getColumn()), (std::vector<long> {1, 2, 3, 4, 5}));
    EXPECT_EQ(valuesOf<std::string>(columns[2]->getColumn()),
              (std::vector<std::string> {"a", "b", "", "", "c"}));
    const auto ids = valuesOf<ID<unsigned long, 1>>(columns[3]->getColumn());
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0].getValue(), 5u);
    // The default ID is the largest 64-bit value, not zero, so a filled-in row differs from a real
    // ID of 0.
    EXPECT_EQ(ids[4].getValue(), 18446744073709551615u);
}

TEST_F(DataframeTest, AppendingADataframeToItselfDoublesItsRows) {
    Dataframe df;
    addVector<double>(df, {1.5, 2.5});
    addVector<std::optional<long>>(df, {std::nullopt, 3});
    // Source and destination are the same vectors, so the row count must be taken before they
    // grow, and growth may move the elements being read. Two rows become four, with null entries
    // copied like other values.
    df.append(&df);
    EXPECT_EQ(valuesOf<double>(df.getColumns()[0]->getColumn()),
              (std::vector<double> {1.5, 2.5, 1.5, 2.5}));
    EXPECT_EQ(valuesOf<std::optional<long>>(df.getColumns()[1]->getColumn()),
              (std::vector<std::optional<long>> {std::nullopt, 3, std::nullopt, 3}));
}

TEST_F(DataframeTest, AppendOfDifferentColumnCountsIsRefused) {
    Dataframe three;
    addVector<long>(three, {});
    addVector<long>(three, {});
    addVector<long>(three, {});
    Dataframe two;
    addVector<long>(two, {1});
    addVector<long>(two, {1});
    // The message gives the source's column count first and the destination's second.
    EXPECT_EQ(fatalMessage([&] { three.append(&two); }),
              "Internal Error: The assertion 'this->size() == other->size()' failed at "
              "storage/dataframe/Dataframe:132\n"
              "Attempted to append a Dataframe of size 2 to a Dataframe of size 3.\n");
}

// The build functions capture nothing and reach the fixture through their first argument, which
// requires its helpers to be public.
struct RefusedAppend {
    const char* name;
    std::function<void(DataframeTest&, Dataframe& destination, Dataframe& source)> build;
    std::string expected;
};

TEST_F(DataframeTest, UnsupportedAppendsAreRefusedAfterEarlierColumns) {
    // Shared by two cases: a constant and a vector of another element type both fail the cast to
    // the destination vector.
    const std::string invalidDestination =
        "Internal Error: The assertion 'dstVec' failed at storage/dataframe/Dataframe:150\n"
        "Invalid destination vector to append.\n";
    // Refusal depends on the column type, not on its rows, so empty sources are refused too. Type
    // names appear in demangled spelling, where unsigned long reads as long unsigned int.
    const RefusedAppend cases[] = {
        {"destination is a constant",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.add<ColumnConst<long>>(to);
             t.addConst<long>(from, 1);
         },
         invalidDestination},
        {"destination of another element type",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.addVector<unsigned long>(to, {});
             t.addVector<long>(from, {1});
         },
         invalidDestination},
        {"null constant",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.addVector<long>(to, {});
             t.add<ColumnConst<PropertyNull>>(from);
         },
         "Unsupported unary operation on column of type db::ColumnConst<db::PropertyNull>"},
        {"vector without append",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.addVector<std::span<const float>>(to, {});
             t.addVector<std::span<const float>>(from, {});
         },
         "Unsupported unary operation on column of type db::ColumnVector<std::span<const float> >"},
        {"set",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.add<ColumnSet<ID<unsigned long, 1>>>(to);
             t.add<ColumnSet<ID<unsigned long, 1>>>(from);
         },
         "Unsupported unary operation on column of type db::ColumnSet<db::ID<long unsigned int, "
         "1> >"},
        {"mask",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.add<ColumnMask>(to);
             t.add<ColumnMask>(from);
         },
         "Unsupported unary operation on column of type db::ColumnMask"},
        {"string table",
         [](DataframeTest& t, Dataframe& to, Dataframe& from) {
             t.add<ColumnStringTable>(to);
             t.add<ColumnStringTable>(from);
         },
         "Unknown container kind"},
    };
    for (const RefusedAppend& c : cases) {
        SCOPED_TRACE(c.name);
        Dataframe destination;
        Dataframe source;
        // Added before the case's own column, so that append handles this one first and has
        // already written its rows when the refusal comes.
        auto* before = addVector<long>(destination, {});
        addVector<long>(source, {4, 5});
        c.build(*this, destination, source);
        EXPECT_EQ(fatalMessage([&] { destination.append(&source); }), c.expected);
        // Nothing is rolled back: after a refused append, the earlier columns keep the new rows
        // while the later ones lack them.
        EXPECT_EQ(valuesOf<long>(before), (std::vector<long> {4, 5}));
    }
}

// ---- Copy -------------------------------------------------------------------------------------

TEST_F(DataframeTest, CopyFromLineCopiesTheRowsOfTheColumnsBothHave) {
    Dataframe two;
    auto* a = addVector<long>(two, {});
    auto* b = addVector<std::string>(two, {"keep"});
    Dataframe three;
    addVector<long>(three, {10, 11, 12, 13});
    addVector<std::string>(three, {"w", "x", "y", "z"});
    addVector<long>(three, {0});

    // Copies the rows at indexes 1 and 2 and replaces the old contents, so "keep" is gone. The
    // source's third column has no counterpart and is left out.
    two.copyFromLine(&three, 1, 2);
    EXPECT_EQ(valuesOf<long>(a), (std::vector<long> {11, 12}));
    EXPECT_EQ(valuesOf<std::string>(b), (std::vector<std::string> {"x", "y"}));

    two.copyFrom(&three);
    EXPECT_EQ(valuesOf<long>(a), (std::vector<long> {10, 11, 12, 13}));

    // An empty destination does not adopt the source's type; double against long is refused.
    Dataframe mismatched;
    addVector<double>(mismatched, {});
    EXPECT_THROW(mismatched.copyFrom(&three), FatalException);
}

// ---- Dump -------------------------------------------------------------------------------------

TEST_F(DataframeTest, DumpPutsColumnDumpsSideBySide) {
    Dataframe df;
    auto* a = add<ColumnVector<long>>(df, "a");
    a->getRaw() = {7, 9};
    addConst<long>(df, 5);
    df.getColumns()[1]->rename("b");

    // The dump of a vector includes the column's address, which changes between runs, so the
    // expected text is built from the same pointer.
    std::ostringstream address;
    address << static_cast<const void*>(a);
    std::ostringstream out;
    df.dump(out);
    // The vector's dump has four lines and the constant's only one, so the shorter column is
    // padded with underscores to keep the cells aligned.
    EXPECT_EQ(out.str(), "Column $0[a]\tColumn $1[b]\t\n"
                         "Vec, sz=2\t5\t\n"
                         "@" + address.str() + "\t_\t\n"
                         "7\t_\t\n"
                         "9\t_\t\n");

    // A frame without columns writes nothing at all, not even an empty heading line.
    Dataframe empty;
    std::ostringstream nothing;
    empty.dump(nothing);
    EXPECT_EQ(nothing.str(), "");
}

}  // namespace
