#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace db {

// The family a column class belongs to: the high byte of its kind id.
enum class ContainerKind : uint8_t {
    Vector = 1,
    Const = 2,
    Set = 3,
    Mask = 4,
    StringTable = 5,
};

// The element type of a column class: the low byte of its kind id. The same code serves the
// vector, const and set class of one element type. Codes 0-57; the ones without a name here
// belong to no column class of this system.
enum class InternalKind : uint8_t {
    None = 0,  // mask and string table
    Int64 = 7,
    UInt64 = 8,
    ID0 = 11,
    ID1 = 12,
    ID2 = 13,
    ID0List = 14,
    EntityList = 15,
    ID6 = 16,
    ID3 = 18,
    ID5 = 19,
    ID4 = 20,
    String = 21,
    ValueType = 22,
    CommitHash = 24,
    PropertyType = 27,
    PropertyNull = 28,
    Double = 30,
    CustomBool = 31,
    StringView = 32,
    Embedding = 33,
    OptionalUInt64 = 42,
    OptionalInt64 = 43,
    OptionalDouble = 44,
    OptionalCustomBool = 45,
    OptionalStringView = 46,
    OptionalEmbedding = 47,
    OptionalString = 48,
    CommitBuilderPtr = 53,
    ChangePtr = 54,
    ListView = 56,
    ListElementView = 57,
};

// Internal kinds are below this.
inline constexpr size_t INTERNAL_KIND_COUNT = 58;

// Kind id = container kind * 256 + internal kind.
constexpr uint16_t makeKindId(ContainerKind container, InternalKind internal) {
    return static_cast<uint16_t>(static_cast<unsigned>(container) * 256 +
                                 static_cast<unsigned>(internal));
}
constexpr uint8_t getContainerKindOf(uint16_t kindId) { return static_cast<uint8_t>(kindId >> 8); }
constexpr uint8_t getInternalKindOf(uint16_t kindId) { return static_cast<uint8_t>(kindId & 0xff); }

// One typed column of a result table. The concrete class fixes the kind id; code that knows a
// column only as a Column dispatches on getKind().
class Column {
public:
    virtual ~Column() = default;

    // Rows held (a const column: 0 or 1).
    virtual size_t size() const = 0;
    virtual void clear() = 0;
    // Becomes a copy of `other`, which must be a column of exactly this class.
    virtual void assign(const Column* other) = 0;
    // Becomes a copy of rows startLine ... startLine + count - 1 of `other` (same class).
    virtual void assignFromLine(const Column* other, size_t startLine, size_t count) = 0;
    // Debug text.
    virtual void dump(std::ostream& out) const = 0;
    virtual ContainerKind getContainerKind() const = 0;
    virtual InternalKind getInternalKind() const = 0;
    // A text with static lifetime, e.g. "db::ColumnVector<long int>".
    virtual std::string_view getTypeName() const = 0;

    uint16_t getKind() const { return _kind; }

protected:
    explicit Column(uint16_t kind) : _kind(kind) {}
    // Columns live in their pool and never move; they are copied only through assign().
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;

private:
    uint16_t _kind;
};

}  // namespace db
