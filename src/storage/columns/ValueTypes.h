#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

// The small value types that columns hold. Every one is trivially copyable with a fixed width, so
// a column stores them back to back and the decoder can fill a column with one bulk copy.

namespace db {

// An identifier of some kind. `N` only makes identifiers of different kinds distinct types.
// All bits set means "no identifier"; it is also the default value.
template <typename T, int N>
class ID {
public:
    using ValueType = T;

    constexpr ID() = default;
    constexpr explicit ID(T value) : _value(value) {}

    constexpr T getValue() const { return _value; }
    constexpr bool isValid() const { return _value != std::numeric_limits<T>::max(); }

    friend constexpr bool operator==(ID, ID) = default;

private:
    T _value {std::numeric_limits<T>::max()};
};

// One byte holding a truth value (0 = false, 1 = true). Other byte values may arrive from the
// wire; the byte is kept as it is.
class CustomBool {
public:
    constexpr CustomBool() = default;
    constexpr explicit CustomBool(uint8_t byte) : _byte(byte) {}

    constexpr uint8_t getByte() const { return _byte; }
    constexpr bool isTrue() const { return _byte != 0; }

    friend constexpr bool operator==(CustomBool, CustomBool) = default;

private:
    uint8_t _byte {0};
};

// A null property value: no state, every null equals every other.
struct PropertyNull {
    friend constexpr bool operator==(PropertyNull, PropertyNull) { return true; }
};

// The type of a property value, one byte. Bytes outside the named codes may arrive from the wire.
enum class ValueType : uint8_t {
    Invalid = 0,
    Int64 = 1,
    UInt64 = 2,
    Double = 3,
    String = 4,
    Bool = 5,
    Embedding = 6,
};

inline constexpr std::array<std::string_view, 7> VALUE_TYPE_NAMES {
    "Invalid", "Int64", "UInt64", "Double", "String", "Bool", "Embedding"};

// The name of a value-type code, or nothing for a code outside the table.
constexpr std::optional<std::string_view> getValueTypeName(ValueType type) {
    const auto code = static_cast<size_t>(type);
    if (code >= VALUE_TYPE_NAMES.size()) {
        return std::nullopt;
    }
    return VALUE_TYPE_NAMES[code];
}

// A 32-bit property-type record. Only the leading 16-bit identifier is ever read (and printed);
// the other 16 bits are stored and copied as they are.
class PropertyType {
public:
    constexpr PropertyType() = default;
    constexpr PropertyType(uint16_t id, uint16_t extra) : _id(id), _extra(extra) {}

    constexpr uint16_t getID() const { return _id; }
    constexpr uint16_t getExtra() const { return _extra; }

    friend constexpr bool operator==(PropertyType, PropertyType) = default;

private:
    uint16_t _id {0};
    uint16_t _extra {0};
};

// A commit hash. All bits set means "head", which is also the default.
template <int N>
class TemplateCommitHash {
public:
    static constexpr uint64_t HEAD = std::numeric_limits<uint64_t>::max();

    constexpr TemplateCommitHash() = default;
    constexpr explicit TemplateCommitHash(uint64_t value) : _value(value) {}

    constexpr uint64_t getValue() const { return _value; }
    constexpr bool isHead() const { return _value == HEAD; }

    friend constexpr bool operator==(TemplateCommitHash, TemplateCommitHash) = default;

private:
    uint64_t _value {HEAD};
};

using CommitHash = TemplateCommitHash<1>;

// Objects that columns can point to but that this system never creates, follows or frees.
class Change;
class CommitBuilder;

}  // namespace db

// Identifiers can be held in hash sets.
template <typename T, int N>
struct std::hash<db::ID<T, N>> {
    size_t operator()(db::ID<T, N> id) const noexcept { return std::hash<T> {}(id.getValue()); }
};

static_assert(sizeof(db::ID<unsigned long, 0>) == 8);
static_assert(sizeof(db::ID<unsigned short, 4>) == 2);
static_assert(sizeof(db::ID<unsigned int, 6>) == 4);
static_assert(sizeof(db::CustomBool) == 1);
static_assert(sizeof(db::ValueType) == 1);
static_assert(sizeof(db::PropertyType) == 4);
static_assert(sizeof(db::TemplateCommitHash<1>) == 8);
static_assert(std::is_trivially_copyable_v<db::ID<unsigned long, 0>>);
static_assert(std::is_trivially_copyable_v<db::CustomBool>);
static_assert(std::is_trivially_copyable_v<db::PropertyType>);
static_assert(std::is_trivially_copyable_v<db::TemplateCommitHash<1>>);
