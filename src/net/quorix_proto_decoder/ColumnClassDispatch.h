#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/QuorixException.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

// Which column class a (value type, column kind) pair of a dataframe header selects, and the
// pairs that are refused.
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

constexpr KindsAccepted kindsAccepted(uint32_t valueType) {
    switch (valueType) {
        case 0: case 1: case 2: case 3: case 4: case 6:
            return KindsAccepted::All;
        case 5: case 7: case 9: case 11: case 12: case 13: case 14: case 15: case 16: case 17:
        case 19:
            return KindsAccepted::VectorOnly;
        case 8: case 20:
            return KindsAccepted::ConstantOnly;
        default:
            return KindsAccepted::None;
    }
}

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
    if (colKind > 3) {
        throw QuorixException(texts.badKind);
    }
    const bool ok = accepted == KindsAccepted::All ||
                    (accepted == KindsAccepted::VectorOnly && colKind == 0) ||
                    (accepted == KindsAccepted::ConstantOnly && colKind == 2);
    if (!ok) {
        throw QuorixException(texts.byKind[colKind]);
    }
}

// Calls visit(ColumnClass<C>{}) with the column class C that an accepted pair selects.
// Precondition: refuseColumnClass accepted the pair.
template <typename Visit>
void visitColumnClass(uint32_t valueType, uint8_t colKind, Visit&& visit) {
    auto anyKind = [&]<typename T>(ColumnClass<T>) {
        switch (colKind) {
            case 0: visit(ColumnClass<db::ColumnVector<T>> {}); break;
            case 1: visit(ColumnClass<db::ColumnVector<std::optional<T>>> {}); break;
            case 2: visit(ColumnClass<db::ColumnConst<T>> {}); break;
            default: visit(ColumnClass<db::ColumnConst<std::optional<T>>> {}); break;
        }
    };
    auto vector = [&]<typename T>(ColumnClass<T>) { visit(ColumnClass<db::ColumnVector<T>> {}); };
    auto constant = [&]<typename T>(ColumnClass<T>) { visit(ColumnClass<db::ColumnConst<T>> {}); };

    switch (valueType) {
        case 0: anyKind(ColumnClass<unsigned long> {}); break;
        case 1: anyKind(ColumnClass<long> {}); break;
        case 2: anyKind(ColumnClass<double> {}); break;
        case 3: anyKind(ColumnClass<std::string> {}); break;
        case 4: anyKind(ColumnClass<db::CustomBool> {}); break;
        case 5: vector(ColumnClass<std::vector<db::ID<unsigned long, 0>>> {}); break;
        case 6: anyKind(ColumnClass<std::span<const float>> {}); break;
        case 7: vector(ColumnClass<db::EntityList> {}); break;
        case 8: constant(ColumnClass<db::ListView> {}); break;
        case 9: vector(ColumnClass<db::ValueType> {}); break;
        case 11: vector(ColumnClass<db::ListElementView> {}); break;
        case 12: vector(ColumnClass<db::ID<unsigned long, 1>> {}); break;
        case 13: vector(ColumnClass<db::ID<unsigned long, 2>> {}); break;
        case 14: vector(ColumnClass<db::ID<unsigned long, 3>> {}); break;
        case 15: vector(ColumnClass<db::ID<unsigned short, 4>> {}); break;
        case 16: vector(ColumnClass<db::ID<unsigned long, 5>> {}); break;
        case 17: vector(ColumnClass<db::ID<unsigned int, 6>> {}); break;
        case 19: vector(ColumnClass<db::TemplateCommitHash<1>> {}); break;
        case 20: constant(ColumnClass<db::PropertyNull> {}); break;
        default: break;  // refused before
    }
}

}  // namespace net::proto
