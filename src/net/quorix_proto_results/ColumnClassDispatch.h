#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/QuorixException.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

// The column classes of the wire: one table, from the value-type code of a dataframe header to
// everything the decoder and the conversions need to know about it. Which column class a
// (value type, column kind) pair selects, and the pairs that are refused, are read from it.
namespace net::proto {

// Column kind codes of the wire.
enum class WireColumnKind : uint8_t {
    Vector = 0,
    OptionalVector = 1,
    Constant = 2,
    OptionalConstant = 3,
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Stands for a column class in a visitor call.
template <typename ColumnT>
struct ColumnClass {
    using type = ColumnT;
};

// What the column kinds of one value type may be.
enum class KindsAccepted { All, VectorOnly, ConstantOnly, None };

// What the values of a column class are, for the conversions: a family is converted one way,
// whatever its C++ type (the id classes all as unsigned 64-bit numbers).
enum class ValueFamily : uint8_t {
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
    None,  // no row of the table: internal classes the wire never carries
};

// A set of column kinds, one bit per kind code.
constexpr uint8_t kindBit(WireColumnKind kind) { return uint8_t {1} << static_cast<uint8_t>(kind); }
inline constexpr uint8_t NO_KINDS = 0;

// One value type of the wire. `arrowFormat` is the format of the Arrow array its columns
// become (an id becomes uint64); empty where the values decide it (list values). `columnarKinds`
// are the kinds whose vectors query_arrow decodes columnar (ColumnarRows), straight into the
// buffers their arrays take over.
struct ColumnClassInfo {
    uint32_t code;
    std::string_view name;
    KindsAccepted kinds;
    ValueFamily family;
    std::string_view dtype;
    std::string_view arrowFormat;
    uint8_t columnarKinds;
};

// A row of the table: the value type's description and its C++ element type.
template <typename T>
struct ColumnClassRow : ColumnClassInfo {
    using Value = T;
};

template <typename T>
constexpr ColumnClassRow<T> row(ColumnClassInfo info) {
    return {info};
}

namespace column_table {

using enum ValueFamily;
inline constexpr KindsAccepted All = KindsAccepted::All;
inline constexpr KindsAccepted VectorOnly = KindsAccepted::VectorOnly;
inline constexpr KindsAccepted ConstantOnly = KindsAccepted::ConstantOnly;
inline constexpr uint8_t VECTOR = kindBit(WireColumnKind::Vector);
inline constexpr uint8_t OPTIONAL_VECTOR = kindBit(WireColumnKind::OptionalVector);
inline constexpr uint8_t VECTORS = VECTOR | OPTIONAL_VECTOR;

// clang-format off
inline constexpr std::tuple ROWS {
    //                                           code name           kinds         family         dtype          Arrow columnar
    row<unsigned long>                         ({0,  "UInt64",      All,          UInt64,        "UInt64",      "L",  OPTIONAL_VECTOR}),
    row<long>                                  ({1,  "Int64",       All,          Int64,         "Int64",       "l",  OPTIONAL_VECTOR}),
    row<double>                                ({2,  "Double",      All,          Double,        "Double",      "g",  OPTIONAL_VECTOR}),
    row<std::string>                           ({3,  "String",      All,          String,        "String",      "u",  VECTORS}),
    row<db::CustomBool>                        ({4,  "Bool",        All,          Bool,          "Bool",        "b",  NO_KINDS}),
    row<std::vector<db::ID<unsigned long, 0>>> ({5,  "NodeIdList",  VectorOnly,   NodeIdList,    "NodeIdList",  "+l", NO_KINDS}),
    row<std::span<const float>>                ({6,  "Embedding",   All,          Embedding,     "Embedding",   "+l", VECTORS}),
    row<db::EntityList>                        ({7,  "EntityList",  VectorOnly,   EntityList,    "EntityList",  "+l", VECTOR}),
    row<db::ListView>                          ({8,  "List",        ConstantOnly, List,          "List",        "",   NO_KINDS}),
    row<db::ValueType>                         ({9,  "ValueType",   VectorOnly,   ValueTypeName, "String",      "u",  NO_KINDS}),
    row<db::ListElementView>                   ({11, "ListElement", VectorOnly,   ListElement,   "ListElement", "",   VECTOR}),
    row<db::ID<unsigned long, 1>>              ({12, "IdKind1",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::ID<unsigned long, 2>>              ({13, "IdKind2",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::ID<unsigned long, 3>>              ({14, "IdKind3",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::ID<unsigned short, 4>>             ({15, "IdKind4",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::ID<unsigned long, 5>>              ({16, "IdKind5",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::ID<unsigned int, 6>>               ({17, "IdKind6",     VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::TemplateCommitHash<1>>             ({19, "CommitHash",  VectorOnly,   Id,            "UInt64",      "L",  NO_KINDS}),
    row<db::PropertyNull>                      ({20, "Null",        ConstantOnly, Null,          "Null",        "n",  NO_KINDS}),
};
// clang-format on

}  // namespace column_table

// The table, one row per value-type code of the wire.
inline constexpr const auto& COLUMN_CLASS_TABLE = column_table::ROWS;

inline constexpr size_t COLUMN_CLASS_COUNT = std::tuple_size_v<decltype(column_table::ROWS)>;

// The table's rows without their C++ types, in the table's order.
inline constexpr std::array<ColumnClassInfo, COLUMN_CLASS_COUNT> COLUMN_CLASS_INFOS =
    std::apply(
        [](const auto&... rows) {
            return std::array<ColumnClassInfo, COLUMN_CLASS_COUNT> {
                static_cast<const ColumnClassInfo&>(rows)...};
        },
        COLUMN_CLASS_TABLE);

// The index of the row of a value-type code, or COLUMN_CLASS_COUNT for a code the wire does
// not use.
constexpr size_t columnClassIndex(uint32_t valueType) {
    for (size_t i = 0; i < COLUMN_CLASS_COUNT; ++i) {
        if (COLUMN_CLASS_INFOS[i].code == valueType) {
            return i;
        }
    }
    return COLUMN_CLASS_COUNT;
}

// The row of a value-type code, or nullptr for a code the wire does not use.
inline const ColumnClassInfo* findColumnClass(uint32_t valueType) {
    const size_t index = columnClassIndex(valueType);
    return index < COLUMN_CLASS_COUNT ? &COLUMN_CLASS_INFOS[index] : nullptr;
}

constexpr KindsAccepted kindsAccepted(uint32_t valueType) {
    const size_t index = columnClassIndex(valueType);
    return index < COLUMN_CLASS_COUNT ? COLUMN_CLASS_INFOS[index].kinds : KindsAccepted::None;
}

// The Arrow format of a family's arrays (that of its first row): "" where the values decide it.
constexpr std::string_view arrowFormatOf(ValueFamily family) {
    for (const ColumnClassInfo& info : COLUMN_CLASS_INFOS) {
        if (info.family == family) {
            return info.arrowFormat;
        }
    }
    return "";
}

constexpr bool kindAccepted(KindsAccepted accepted, uint8_t colKind) {
    switch (accepted) {
        case KindsAccepted::All: return colKind <= static_cast<uint8_t>(WireColumnKind::OptionalConstant);
        case KindsAccepted::VectorOnly: return colKind == static_cast<uint8_t>(WireColumnKind::Vector);
        case KindsAccepted::ConstantOnly: return colKind == static_cast<uint8_t>(WireColumnKind::Constant);
        case KindsAccepted::None: break;
    }
    return false;
}

// The wire kind of a vector or constant column class.
template <typename ColumnT>
constexpr WireColumnKind wireKindOf() {
    constexpr bool vector = ColumnT::KIND >> 8 == static_cast<uint8_t>(db::ContainerKind::Vector);
    constexpr bool optional = IsOptional<typename ColumnT::Element>::value;
    if constexpr (vector) {
        return optional ? WireColumnKind::OptionalVector : WireColumnKind::Vector;
    } else {
        return optional ? WireColumnKind::OptionalConstant : WireColumnKind::Constant;
    }
}

template <typename T>
struct ValueOf {
    using type = T;
};
template <typename T>
struct ValueOf<std::optional<T>> {
    using type = T;
};

// The index of the table's row for a value type, or for a column class (its element's value
// type), or COLUMN_CLASS_COUNT for one the wire does not carry. (An index, not a pointer: compilers
// that instrument pointers cannot compare them in constant expressions.)
template <typename Value>
constexpr size_t columnClassIndexOfValue() {
    return []<size_t... I>(std::index_sequence<I...>) {
        size_t found = COLUMN_CLASS_COUNT;
        (void)((std::is_same_v<typename std::tuple_element_t<I, decltype(column_table::ROWS)>::Value,
                               Value>
                    ? (found = I, true)
                    : false) ||
               ...);
        return found;
    }(std::make_index_sequence<COLUMN_CLASS_COUNT> {});
}
template <typename ColumnT>
constexpr size_t columnClassIndexOf() {
    return columnClassIndexOfValue<typename ValueOf<typename ColumnT::Element>::type>();
}

// Whether query_arrow decodes the rows of a column class columnar (query() and streams read as
// dictionaries decode those of its strings columnar, ColumnarOutput::Strings).
template <typename ColumnT>
constexpr bool isColumnarClass() {
    constexpr size_t index = columnClassIndexOf<ColumnT>();
    if constexpr (index == COLUMN_CLASS_COUNT) {
        return false;
    } else {
        return (COLUMN_CLASS_INFOS[index].columnarKinds & kindBit(wireKindOf<ColumnT>())) != 0;
    }
}
template <typename ColumnT>
inline constexpr bool IS_COLUMNAR_CLASS = isColumnarClass<ColumnT>();

// The refusal texts of one stage (header decoding and data decoding word them differently).
struct ColumnClassRefusals {
    const char* badType;
    const char* badKind;
    const char* byKind[4];  // a kind the value type does not accept, by kind code
};

inline constexpr ColumnClassRefusals HEADER_REFUSALS {
    "Unsupported incoming column type",
    "Unsupported incoming column kind",
    {"Unsupported internal kind for type:Vector",
     "Unsupported internal kind for type:Optional Vector",
     "Unsupported internal kind for type:Constant",
     "Unsupported internal kind for type:Optional Const"},
};

inline constexpr ColumnClassRefusals DATA_REFUSALS {
    "Unsupported incoming column type",
    "Unsupported column kind",
    {"Unsupported type for Vector", "Unsupported type for Optional Vector",
     "Unsupported type for Constant", "Unsupported type for Optional Constant"},
};

// Throws QuorixException with the stage's text when the pair selects no column class.
inline void refuseColumnClass(uint32_t valueType, uint8_t colKind,
                              const ColumnClassRefusals& texts) {
    const KindsAccepted accepted = kindsAccepted(valueType);
    if (accepted == KindsAccepted::None) {
        throw QuorixException(texts.badType);
    }
    if (colKind > static_cast<uint8_t>(WireColumnKind::OptionalConstant)) {
        throw QuorixException(texts.badKind);
    }
    if (!kindAccepted(accepted, colKind)) {
        throw QuorixException(texts.byKind[colKind]);
    }
}

namespace table_detail {

// Calls visit(ColumnClass<C>{}) for the class of row I's value type and `colKind`, which the
// row accepts; only the classes a row accepts are instantiated.
template <size_t I, typename Visit>
void visitRow(uint8_t colKind, Visit& visit) {
    constexpr const auto& entry = std::get<I>(COLUMN_CLASS_TABLE);
    using T = typename std::remove_cvref_t<decltype(entry)>::Value;
    if constexpr (entry.kinds == KindsAccepted::All) {
        switch (static_cast<WireColumnKind>(colKind)) {
            case WireColumnKind::Vector: visit(ColumnClass<db::ColumnVector<T>> {}); break;
            case WireColumnKind::OptionalVector:
                visit(ColumnClass<db::ColumnVector<std::optional<T>>> {});
                break;
            case WireColumnKind::Constant: visit(ColumnClass<db::ColumnConst<T>> {}); break;
            default: visit(ColumnClass<db::ColumnConst<std::optional<T>>> {}); break;
        }
    } else if constexpr (entry.kinds == KindsAccepted::VectorOnly) {
        visit(ColumnClass<db::ColumnVector<T>> {});
    } else if constexpr (entry.kinds == KindsAccepted::ConstantOnly) {
        visit(ColumnClass<db::ColumnConst<T>> {});
    }
}

}  // namespace table_detail

// Calls visit(ColumnClass<C>{}) with the column class C that an accepted pair selects.
// Precondition: refuseColumnClass accepted the pair.
template <typename Visit>
void visitColumnClass(uint32_t valueType, uint8_t colKind, Visit&& visit) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(COLUMN_CLASS_TABLE).code == valueType
                    ? (table_detail::visitRow<I>(colKind, visit), true)
                    : false) ||
               ...);
    }(std::make_index_sequence<COLUMN_CLASS_COUNT> {});
}

}  // namespace net::proto
