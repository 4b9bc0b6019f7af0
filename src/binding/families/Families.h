#pragma once

// Every family of the column-class table, and FamilyOf<T>: the family struct (FamilyBase.h) of
// a column of element type T, chosen by the table's family column.

#include <cstddef>
#include <utility>

#include "binding/ColumnFamilies.h"
#include "binding/families/Embeddings.h"
#include "binding/families/EntityLists.h"
#include "binding/families/FamilyBase.h"
#include "binding/families/FixedWidth.h"
#include "binding/families/Lists.h"
#include "binding/families/Null.h"
#include "binding/families/Strings.h"

namespace pybindings {

template <typename T>
using FamilyOf = typename FamilySelect<familyOf<T>()>::type;

// Every family of the table has its file (a FamilySelect specialisation).
static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return (requires { typename FamilySelect<net::proto::COLUMN_CLASS_INFOS[I].family>::type; } &&
            ...);
}(std::make_index_sequence<net::proto::COLUMN_CLASS_COUNT> {}),
              "a family of the column-class table has no file in families/");

}  // namespace pybindings
