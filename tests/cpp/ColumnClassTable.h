/*
 * Gives tests one row per column class, holding a factory and the identity its columns are
 * expected to report. A test loops over CLASS_ROWS, builds each column through the row's function
 * pointer and compares what the column says about itself with the row, without naming the class.
 * The rows are grouped by container: vectors first, then constants, sets, the mask and the string
 * table. Keep the numbers literal when adding a row, since values taken from the classes would
 * agree with them even when wrong.
 */
#pragma once

// The 54 column classes with their kind ids, container and internal kinds and type names, written
// out by hand from the documented tables (never computed by the code under test).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/columns/ColumnClasses.h"

namespace column_table {

// One expected identity. The three numbers are tied together: kind is container * 256 + internal,
// so 2 and 28 give 540, the null constant. A new row must keep this relation.
struct ClassRow {
    // A plain function pointer is enough because make<C> captures nothing; each call gives the
    // caller a new column to own.
    std::unique_ptr<db::Column> (*make)();
    // Needs 16 bits, as the container number sits above the low byte: 5 * 256 = 1280 for the
    // string table.
    uint16_t kind;
    // 1 is a vector, 2 a constant, 3 a set, 4 the mask and 5 the string table.
    uint8_t container;
    // The element type's number, equal for the same type in different containers: long is 7 in
    // both 263 and 519. It is 0 for the mask and the string table, which take no element type.
    uint8_t internal;
    // Compared as a whole string, so the spelling counts: "long int" rather than "long", and a
    // space between closing angle brackets. std::__cxx11 is the inline namespace in which
    // libstdc++ keeps std::string.
    const char* typeName;
};

// Gives the factories of different classes one signature, so that they fit in the same array; the
// unique_ptr to C converts to one to its base Column on return.
template <typename C>
std::unique_ptr<db::Column> make() {
    return std::make_unique<C>();
}

using ULong = unsigned long;
using db::ColumnConst;
using db::ColumnVector;
using db::ID;
using std::optional;
using Embedding = std::span<const float>;

// Being inline, the array can be included by several test sources and still be one object.
// ID<ULong, 1> and ID<ULong, 2> wrap the same integer type yet have kinds 268 and 269, so the ID's
// number is part of a column's identity.
inline const ClassRow CLASS_ROWS[] = {
    {make<ColumnVector<long>>, 263, 1, 7, "db::ColumnVector<long int>"},
    {make<ColumnVector<ULong>>, 264, 1, 8, "db::ColumnVector<long unsigned int>"},
    {make<ColumnVector<ID<ULong, 0>>>, 267, 1, 11, "db::ColumnVector<db::ID<long unsigned int, 0> >"},
    {make<ColumnVector<ID<ULong, 1>>>, 268, 1, 12, "db::ColumnVector<db::ID<long unsigned int, 1> >"},
    {make<ColumnVector<ID<ULong, 2>>>, 269, 1, 13, "db::ColumnVector<db::ID<long unsigned int, 2> >"},
    {make<ColumnVector<std::vector<ID<ULong, 0>>>>, 270, 1, 14,
     "db::ColumnVector<std::vector<db::ID<long unsigned int, 0> > >"},
    {make<ColumnVector<db::EntityList>>, 271, 1, 15, "db::ColumnVector<db::EntityList>"},
    {make<ColumnVector<ID<unsigned int, 6>>>, 272, 1, 16, "db::ColumnVector<db::ID<unsigned int, 6> >"},
    {make<ColumnVector<ID<ULong, 3>>>, 274, 1, 18, "db::ColumnVector<db::ID<long unsigned int, 3> >"},
    {make<ColumnVector<ID<ULong, 5>>>, 275, 1, 19, "db::ColumnVector<db::ID<long unsigned int, 5> >"},
    {make<ColumnVector<ID<unsigned short, 4>>>, 276, 1, 20,
     "db::ColumnVector<db::ID<short unsigned int, 4> >"},
    {make<ColumnVector<std::string>>, 277, 1, 21, "db::ColumnVector<std::__cxx11::basic_string<char> >"},
    {make<ColumnVector<db::ValueType>>, 278, 1, 22, "db::ColumnVector<db::ValueType>"},
    {make<ColumnVector<db::TemplateCommitHash<1>>>, 280, 1, 24,
     "db::ColumnVector<db::TemplateCommitHash<1> >"},
    {make<ColumnVector<db::PropertyType>>, 283, 1, 27, "db::ColumnVector<db::PropertyType>"},
    {make<ColumnVector<double>>, 286, 1, 30, "db::ColumnVector<double>"},
    {make<ColumnVector<db::CustomBool>>, 287, 1, 31, "db::ColumnVector<db::CustomBool>"},
    {make<ColumnVector<std::string_view>>, 288, 1, 32, "db::ColumnVector<std::basic_string_view<char> >"},
    {make<ColumnVector<Embedding>>, 289, 1, 33, "db::ColumnVector<std::span<const float> >"},
    {make<ColumnVector<optional<ULong>>>, 298, 1, 42, "db::ColumnVector<std::optional<long unsigned int> >"},
    {make<ColumnVector<optional<long>>>, 299, 1, 43, "db::ColumnVector<std::optional<long int> >"},
    {make<ColumnVector<optional<double>>>, 300, 1, 44, "db::ColumnVector<std::optional<double> >"},
    {make<ColumnVector<optional<db::CustomBool>>>, 301, 1, 45,
     "db::ColumnVector<std::optional<db::CustomBool> >"},
    {make<ColumnVector<optional<std::string_view>>>, 302, 1, 46,
     "db::ColumnVector<std::optional<std::basic_string_view<char> > >"},
    {make<ColumnVector<optional<Embedding>>>, 303, 1, 47,
     "db::ColumnVector<std::optional<std::span<const float> > >"},
    {make<ColumnVector<optional<std::string>>>, 304, 1, 48,
     "db::ColumnVector<std::optional<std::__cxx11::basic_string<char> > >"},
    {make<ColumnVector<const db::CommitBuilder*>>, 309, 1, 53, "db::ColumnVector<const db::CommitBuilder*>"},
    {make<ColumnVector<const db::Change*>>, 310, 1, 54, "db::ColumnVector<const db::Change*>"},
    {make<ColumnVector<db::ListView>>, 312, 1, 56, "db::ColumnVector<db::ListView>"},
    {make<ColumnVector<db::ListElementView>>, 313, 1, 57, "db::ColumnVector<db::ListElementView>"},

    {make<ColumnConst<long>>, 519, 2, 7, "db::ColumnConst<long int>"},
    {make<ColumnConst<ULong>>, 520, 2, 8, "db::ColumnConst<long unsigned int>"},
    {make<ColumnConst<ID<ULong, 1>>>, 524, 2, 12, "db::ColumnConst<db::ID<long unsigned int, 1> >"},
    {make<ColumnConst<ID<ULong, 2>>>, 525, 2, 13, "db::ColumnConst<db::ID<long unsigned int, 2> >"},
    {make<ColumnConst<ID<unsigned int, 6>>>, 528, 2, 16, "db::ColumnConst<db::ID<unsigned int, 6> >"},
    {make<ColumnConst<ID<ULong, 3>>>, 530, 2, 18, "db::ColumnConst<db::ID<long unsigned int, 3> >"},
    {make<ColumnConst<std::string>>, 533, 2, 21, "db::ColumnConst<std::__cxx11::basic_string<char> >"},
    {make<ColumnConst<db::PropertyNull>>, 540, 2, 28, "db::ColumnConst<db::PropertyNull>"},
    {make<ColumnConst<double>>, 542, 2, 30, "db::ColumnConst<double>"},
    {make<ColumnConst<db::CustomBool>>, 543, 2, 31, "db::ColumnConst<db::CustomBool>"},
    {make<ColumnConst<std::string_view>>, 544, 2, 32, "db::ColumnConst<std::basic_string_view<char> >"},
    {make<ColumnConst<Embedding>>, 545, 2, 33, "db::ColumnConst<std::span<const float> >"},
    {make<ColumnConst<optional<ULong>>>, 554, 2, 42, "db::ColumnConst<std::optional<long unsigned int> >"},
    {make<ColumnConst<optional<long>>>, 555, 2, 43, "db::ColumnConst<std::optional<long int> >"},
    {make<ColumnConst<optional<double>>>, 556, 2, 44, "db::ColumnConst<std::optional<double> >"},
    {make<ColumnConst<optional<db::CustomBool>>>, 557, 2, 45,
     "db::ColumnConst<std::optional<db::CustomBool> >"},
    {make<ColumnConst<optional<std::string_view>>>, 558, 2, 46,
     "db::ColumnConst<std::optional<std::basic_string_view<char> > >"},
    {make<ColumnConst<optional<Embedding>>>, 559, 2, 47,
     "db::ColumnConst<std::optional<std::span<const float> > >"},
    {make<ColumnConst<optional<std::string>>>, 560, 2, 48,
     "db::ColumnConst<std::optional<std::__cxx11::basic_string<char> > >"},
    {make<ColumnConst<db::ListView>>, 568, 2, 56, "db::ColumnConst<db::ListView>"},

    {make<db::ColumnSet<ID<ULong, 1>>>, 780, 3, 12, "db::ColumnSet<db::ID<long unsigned int, 1> >"},
    {make<db::ColumnSet<ID<ULong, 2>>>, 781, 3, 13, "db::ColumnSet<db::ID<long unsigned int, 2> >"},
    {make<db::ColumnMask>, 1024, 4, 0, "db::ColumnMask"},
    {make<db::ColumnStringTable>, 1280, 5, 0, "db::ColumnStringTable"},
};

}  // namespace column_table
