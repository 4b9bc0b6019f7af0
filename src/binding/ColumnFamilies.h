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
// std::optional<T> takes T's family and name (nulls where absent). The wire side of the table
// (value type and column kind to column class) is net::proto::visitColumnClass.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/columns/ColumnClasses.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings {

enum class Family {
    Int64,
    UInt64,
    Id,
    Double,
    Bool,
    String,
    ValueTypeName,
    Embedding,
    NodeIdList,
    EntityList,
    List,
    ListElement,
    Null,
    None,  // no conversion (internal classes the wire never carries)
};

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

template <typename T>
inline constexpr bool IS_ID = false;
template <typename T, int N>
inline constexpr bool IS_ID<db::ID<T, N>> = true;
template <>
inline constexpr bool IS_ID<db::TemplateCommitHash<1>> = true;

// The family of element type T (an optional takes its value type's).
template <typename T>
constexpr Family familyOf() {
    using B = typename OptionalBase<T>::type;
    if constexpr (std::is_same_v<B, long>) {
        return Family::Int64;
    } else if constexpr (std::is_same_v<B, unsigned long>) {
        return Family::UInt64;
    } else if constexpr (IS_ID<B> && !std::is_same_v<B, db::ID<unsigned long, 0>>) {
        return Family::Id;
    } else if constexpr (std::is_same_v<B, double>) {
        return Family::Double;
    } else if constexpr (std::is_same_v<B, db::CustomBool>) {
        return Family::Bool;
    } else if constexpr (std::is_same_v<B, std::string> || std::is_same_v<B, std::string_view>) {
        return Family::String;
    } else if constexpr (std::is_same_v<B, db::ValueType>) {
        return Family::ValueTypeName;
    } else if constexpr (std::is_same_v<B, Embedding>) {
        return Family::Embedding;
    } else if constexpr (std::is_same_v<B, NodeIdList>) {
        return Family::NodeIdList;
    } else if constexpr (std::is_same_v<B, db::EntityList>) {
        return Family::EntityList;
    } else if constexpr (std::is_same_v<B, db::ListView>) {
        return Family::List;
    } else if constexpr (std::is_same_v<B, db::ListElementView>) {
        return Family::ListElement;
    } else if constexpr (std::is_same_v<B, db::PropertyNull>) {
        return Family::Null;
    } else {
        return Family::None;
    }
}

// The protocol's name of a column of element type T (the result's "dtypes"), or nullptr.
template <typename T>
constexpr const char* dtypeOf() {
    switch (familyOf<T>()) {
        case Family::Int64: return "Int64";
        case Family::UInt64:
        case Family::Id: return "UInt64";
        case Family::Double: return "Double";
        case Family::Bool: return "Bool";
        case Family::String:
        case Family::ValueTypeName: return "String";
        case Family::Embedding: return "Embedding";
        case Family::NodeIdList: return "NodeIdList";
        case Family::EntityList: return "EntityList";
        case Family::List: return "List";
        case Family::ListElement: return "ListElement";
        case Family::Null: return "Null";
        case Family::None: break;
    }
    return nullptr;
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
