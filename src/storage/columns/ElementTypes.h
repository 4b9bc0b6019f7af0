/*
 * Maps each C++ element type to its internal kind, its printed name and the column classes that
 * exist for it, all at compile time. ElementTableDefinition holds the rows, FindElementRow
 * searches them by type, and ElementInfo is the shorthand that column classes use.
 * ComposedTypeName takes the text of the row found and joins it to a class name, giving a name
 * that costs nothing at run time.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/columns/Column.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

namespace db {

// A string literal usable as a template argument.
template <size_t N>
struct FixedString {
    // Holds the terminating null as well, so N is one more than the visible length. The member has
    // to stay public, because a class type can be a template argument only if its members are
    // public.
    char text[N] {};

    // Left implicit so that a plain literal can stand in a template argument list, with N deduced
    // from it.
    constexpr FixedString(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    // Drops the terminating null: "double" gives N = 7 and a view of 6 characters.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Which column classes exist for an element type.
enum class ElementClasses {
    VectorOnly,
    ConstOnly,
    VectorAndConst,
};

// One row of the element table: the C++ type, its internal kind, the text that stands for it in
// type names, and the column classes that exist for it.
template <typename T, InternalKind Kind, FixedString Text, ElementClasses Classes>
struct ElementRow {
    using Type = T;
    static constexpr InternalKind KIND = Kind;
    // The view stays valid because a template argument of class type is an object with static
    // storage duration.
    static constexpr std::string_view TEXT = Text.view();
    // Tested by exclusion, so VectorAndConst makes both this flag and HAS_CONST true.
    static constexpr bool HAS_VECTOR = Classes != ElementClasses::ConstOnly;
    static constexpr bool HAS_CONST = Classes != ElementClasses::VectorOnly;
};

// Carries the rows purely as template arguments; no object of it is needed.
template <typename... Rows>
struct ElementTable {};

// Every element type that a vector or const column holds. Adding an element type is one row.
struct ElementTableDefinition {
    using K = InternalKind;
    static constexpr auto VECTOR_ONLY = ElementClasses::VectorOnly;
    static constexpr auto CONST_ONLY = ElementClasses::ConstOnly;
    static constexpr auto VECTOR_AND_CONST = ElementClasses::VectorAndConst;

    using Table = ElementTable<
        ElementRow<long, K::Int64, "long int", VECTOR_AND_CONST>,
        ElementRow<unsigned long, K::UInt64, "long unsigned int", VECTOR_AND_CONST>,
        ElementRow<ID<unsigned long, 0>, K::ID0, "db::ID<long unsigned int, 0>", VECTOR_ONLY>,
        ElementRow<ID<unsigned long, 1>, K::ID1, "db::ID<long unsigned int, 1>", VECTOR_AND_CONST>,
        ElementRow<ID<unsigned long, 2>, K::ID2, "db::ID<long unsigned int, 2>", VECTOR_AND_CONST>,
        ElementRow<std::vector<ID<unsigned long, 0>>, K::ID0List,
                   "std::vector<db::ID<long unsigned int, 0> >", VECTOR_ONLY>,
        ElementRow<EntityList, K::EntityList, "db::EntityList", VECTOR_ONLY>,
        ElementRow<ID<unsigned int, 6>, K::ID6, "db::ID<unsigned int, 6>", VECTOR_AND_CONST>,
        ElementRow<ID<unsigned long, 3>, K::ID3, "db::ID<long unsigned int, 3>", VECTOR_AND_CONST>,
        ElementRow<ID<unsigned long, 5>, K::ID5, "db::ID<long unsigned int, 5>", VECTOR_ONLY>,
        ElementRow<ID<unsigned short, 4>, K::ID4, "db::ID<short unsigned int, 4>", VECTOR_ONLY>,
        ElementRow<std::string, K::String, "std::__cxx11::basic_string<char>", VECTOR_AND_CONST>,
        ElementRow<ValueType, K::ValueType, "db::ValueType", VECTOR_ONLY>,
        ElementRow<TemplateCommitHash<1>, K::CommitHash, "db::TemplateCommitHash<1>", VECTOR_ONLY>,
        ElementRow<PropertyType, K::PropertyType, "db::PropertyType", VECTOR_ONLY>,
        ElementRow<PropertyNull, K::PropertyNull, "db::PropertyNull", CONST_ONLY>,
        ElementRow<double, K::Double, "double", VECTOR_AND_CONST>,
        ElementRow<CustomBool, K::CustomBool, "db::CustomBool", VECTOR_AND_CONST>,
        ElementRow<std::string_view, K::StringView, "std::basic_string_view<char>", VECTOR_AND_CONST>,
        ElementRow<std::span<const float>, K::Embedding, "std::span<const float>", VECTOR_AND_CONST>,
        ElementRow<std::optional<unsigned long>, K::OptionalUInt64,
                   "std::optional<long unsigned int>", VECTOR_AND_CONST>,
        ElementRow<std::optional<long>, K::OptionalInt64, "std::optional<long int>", VECTOR_AND_CONST>,
        ElementRow<std::optional<double>, K::OptionalDouble, "std::optional<double>", VECTOR_AND_CONST>,
        ElementRow<std::optional<CustomBool>, K::OptionalCustomBool, "std::optional<db::CustomBool>",
                   VECTOR_AND_CONST>,
        ElementRow<std::optional<std::string_view>, K::OptionalStringView,
                   "std::optional<std::basic_string_view<char> >", VECTOR_AND_CONST>,
        ElementRow<std::optional<std::span<const float>>, K::OptionalEmbedding,
                   "std::optional<std::span<const float> >", VECTOR_AND_CONST>,
        ElementRow<std::optional<std::string>, K::OptionalString,
                   "std::optional<std::__cxx11::basic_string<char> >", VECTOR_AND_CONST>,
        ElementRow<const CommitBuilder*, K::CommitBuilderPtr, "const db::CommitBuilder*", VECTOR_ONLY>,
        ElementRow<const Change*, K::ChangePtr, "const db::Change*", VECTOR_ONLY>,
        ElementRow<ListView, K::ListView, "db::ListView", VECTOR_AND_CONST>,
        ElementRow<ListElementView, K::ListElementView, "db::ListElementView", VECTOR_ONLY>>;
};
using AllElementRows = ElementTableDefinition::Table;

// The row of element type T (a compile error when T has none).
template <typename T, typename Table>
struct FindElementRow;

// Compares T with the first row and otherwise goes on with the rest. The conditional only names
// the remaining search, so it is instantiated just when this row fails: for unsigned long, the
// first row (long) fails, the second matches and the search stops there. If two rows had the same
// type, the earlier would win. An exhausted table reaches the undefined primary template, which is
// the compile error.
template <typename T, typename Row, typename... Rest>
struct FindElementRow<T, ElementTable<Row, Rest...>>
    : std::conditional_t<std::is_same_v<T, typename Row::Type>, std::type_identity<Row>,
                         FindElementRow<T, ElementTable<Rest...>>> {};

// The match is exact: a const or reference form of a listed type is not found, and neither is long
// long, which is distinct from long even where both have 64 bits.
template <typename T>
using ElementInfo = typename FindElementRow<T, AllElementRows>::type;

// The characters of "<class name><<element text>>", the closing ">" written " >" when the element
// text itself ends in ">".
template <size_t Length>
constexpr std::array<char, Length> composeTypeName(std::string_view className,
                                                   std::string_view elementText) {
    // The space follows the same spelling as the nested names in the table, such as
    // "std::optional<std::span<const float> >".
    const std::string_view close = elementText.ends_with('>') ? " >" : ">";
    // Length must equal the composed size exactly. A smaller one would write past the array, which
    // constant evaluation rejects, and a larger one would leave null characters at the end of the
    // name.
    std::array<char, Length> text {};
    auto out = std::copy(className.begin(), className.end(), text.begin());
    *out++ = '<';
    out = std::copy(elementText.begin(), elementText.end(), out);
    std::copy(close.begin(), close.end(), out);
    return text;
}

// The type name of a column class template instantiated for element type T, with static storage.
template <FixedString ClassName, typename T>
struct ComposedTypeName {
private:
    static constexpr std::string_view CLASS = ClassName.view();
    static constexpr std::string_view ELEMENT = ElementInfo<T>::TEXT;
    // Has to follow the same closing rule as composeTypeName. For "db::ColumnVector" and "double"
    // it is 16 + 1 + 6 + 1 = 24; for "std::optional<double>", which ends in ">", it is 16 + 1 + 21
    // + 2 = 40.
    static constexpr size_t LENGTH =
        CLASS.size() + 1 + ELEMENT.size() + (ELEMENT.ends_with('>') ? 2 : 1);
    // A static member rather than a temporary, since VALUE points into it.
    static constexpr std::array<char, LENGTH> TEXT = composeTypeName<LENGTH>(CLASS, ELEMENT);

public:
    // The array has no terminating null, so the length must be passed here, and data() must not be
    // handed to code expecting a C string.
    static constexpr std::string_view VALUE {TEXT.data(), LENGTH};
};

}  // namespace db
