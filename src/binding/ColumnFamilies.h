#pragma once

// The table both result conversions (query()'s NumPy / Python objects and query_arrow's Arrow
// arrays) are driven by: which decoded column class a column is, the family its element type
// belongs to, and the protocol's name for it. One row per element type:
//
//   element type (C++)                      family        dtype         query()       Arrow
//   long                                    Int64         "Int64"       int64 array   int64
//   unsigned long                           UInt64        "UInt64"      uint64 array  uint64
//   db::ID<...>, db::TemplateCommitHash<1>  Id            "UInt64"      uint64 array  uint64
//   double                                  Double        "Double"      float64 array float64
//   db::CustomBool                          Bool          "Bool"        uint8 array   boolean
//   std::string, std::string_view           String        "String"      list of str   utf8
//   db::ValueType                           ValueTypeName "String"      list of str   utf8
//   std::span<const float>                  Embedding     "Embedding"   float32 arrays list<float32>
//   std::vector<db::ID<unsigned long, 0>>   NodeIdList    "NodeIdList"  (refused)     list<uint64>
//   db::EntityList                          EntityList    "EntityList"  list of dicts list<struct>
//   db::ListView                            List          "List"        nested lists  list / union
//   db::ListElementView                     ListElement   "ListElement" values        T / union
//   db::PropertyNull                        Null          "Null"        None          null
//
// std::optional<T> takes T's family and name (nulls where absent). Family and name come from
// the column-class table (net::proto::COLUMN_CLASS_TABLE), which also maps the wire's value type
// and column kind to the column class. What a family's columns become is the family's file in
// families/ (FamilyOf<T>, families/Families.h).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/quorix_proto_results/ColumnClassDispatch.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings {

// The families are those of the column-class table.
using Family = net::proto::ValueFamily;

using Embedding = std::span<const float>;
using NodeIdList = std::vector<db::ID<unsigned long, 0>>;

template <typename T>
struct OptionalBase {
    using type = T;
    static constexpr bool optional = false;
};
template <typename T>
struct OptionalBase<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

// The family of element type T (an optional takes its value type's): its value type's row of
// the column-class table; a string view (the string table's columns) is a string.
template <typename T>
constexpr Family familyOf() {
    using B = typename OptionalBase<T>::type;
    constexpr size_t row = net::proto::columnClassIndexOfValue<B>();
    if constexpr (row < net::proto::COLUMN_CLASS_COUNT) {
        return net::proto::COLUMN_CLASS_INFOS[row].family;
    } else if constexpr (std::is_same_v<B, std::string_view>) {
        return Family::String;
    } else {
        return Family::None;
    }
}

// The protocol's name of a column of element type T (the result's "dtypes"), or nullptr.
template <typename T>
constexpr const char* dtypeOf() {
    using B = typename OptionalBase<T>::type;
    constexpr size_t row = net::proto::columnClassIndexOfValue<B>();
    if constexpr (row < net::proto::COLUMN_CLASS_COUNT) {
        return net::proto::COLUMN_CLASS_INFOS[row].dtype.data();  // a literal: NUL-terminated
    } else if constexpr (std::is_same_v<B, std::string_view>) {
        return "String";
    } else {
        return nullptr;
    }
}

template <typename ColumnT>
inline constexpr bool IS_VECTOR_CLASS =
    ColumnT::KIND >> 8 == static_cast<uint8_t>(db::ContainerKind::Vector);

namespace detail {
template <typename Visit, typename... Classes>
bool visitClassIn(db::Column* column, Visit& visit, db::TypeList<Classes...>) {
    return ((column->getKind() == Classes::KIND ? (visit(static_cast<Classes*>(column)), true)
                                                : false) ||
            ...);
}
}  // namespace detail

// Calls visit(column as its class) for a vector or constant column class; false (nothing
// called) for any other column.
template <typename Visit>
bool visitColumnClass(db::Column* column, Visit&& visit) {
    using Classes = db::TableColumnClasses<db::AllElementRows>;
    return detail::visitClassIn(column, visit, typename Classes::Vectors {}) ||
           detail::visitClassIn(column, visit, typename Classes::Consts {});
}

// The text of a string value (nullopt for an absent optional one).
template <typename T>
std::optional<std::string_view> textOf(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return std::string_view(value);
    } else {
        static_assert(std::is_same_v<typename OptionalBase<T>::type, std::string> ||
                      std::is_same_v<typename OptionalBase<T>::type, std::string_view>);
        return value ? std::optional<std::string_view>(std::string_view(*value)) : std::nullopt;
    }
}

// The floats of an embedding value (nullopt for an absent optional one).
template <typename T>
std::optional<Embedding> floatsOf(const T& value) {
    if constexpr (std::is_same_v<T, Embedding>) {
        return value;
    } else {
        return value ? std::optional<Embedding>(*value) : std::nullopt;
    }
}

}  // namespace pybindings
