#pragma once

#include <cstdint>

namespace db {

// The tag of a named column: dense, the n-th named column of a manager has tag n - 1.
class ColumnTag {
public:
    constexpr ColumnTag() = default;
    constexpr explicit ColumnTag(uint32_t value) : _value(value) {}

    constexpr uint32_t getValue() const { return _value; }
    friend constexpr bool operator==(ColumnTag, ColumnTag) = default;

private:
    uint32_t _value {0};
};

}  // namespace db
