#pragma once

#include <type_traits>

#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnMask.h"
#include "storage/columns/ColumnSet.h"
#include "storage/columns/ColumnStringTable.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/ElementTypes.h"

namespace db {

template <typename... Types>
struct TypeList {};

template <typename... Lists>
struct ConcatTypeLists;
template <>
struct ConcatTypeLists<> {
    using type = TypeList<>;
};
template <typename... A>
struct ConcatTypeLists<TypeList<A...>> {
    using type = TypeList<A...>;
};
template <typename... A, typename... B, typename... Rest>
struct ConcatTypeLists<TypeList<A...>, TypeList<B...>, Rest...>
    : ConcatTypeLists<TypeList<A..., B...>, Rest...> {};

// The vector classes, then the const classes, of the element table's rows, in table order.
template <typename Table>
struct TableColumnClasses;
template <typename... Rows>
struct TableColumnClasses<ElementTable<Rows...>> {
    using Vectors = typename ConcatTypeLists<
        std::conditional_t<Rows::HAS_VECTOR, TypeList<ColumnVector<typename Rows::Type>>,
                           TypeList<>>...>::type;
    using Consts = typename ConcatTypeLists<
        std::conditional_t<Rows::HAS_CONST, TypeList<ColumnConst<typename Rows::Type>>,
                           TypeList<>>...>::type;
};

// Every column class of the system: the vector and const classes of the element table, the two
// identifier sets, the mask and the string table.
using AllColumnClasses = typename ConcatTypeLists<
    TableColumnClasses<AllElementRows>::Vectors, TableColumnClasses<AllElementRows>::Consts,
    TypeList<ColumnSet<ID<unsigned long, 1>>, ColumnSet<ID<unsigned long, 2>>, ColumnMask,
             ColumnStringTable>>::type;

}  // namespace db
