#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/Assert.h"
#include "storage/columns/Column.h"
#include "storage/columns/ElementDump.h"
#include "storage/columns/ElementTypes.h"

namespace db {

// A column whose one value stands for every row. It holds 1 row once the value is set and 0
// while empty; a dataframe takes its row count from its longest column.
template <typename T>
class ColumnConst final : public Column {
public:
    using Element = T;

    static constexpr InternalKind INTERNAL_KIND = ElementInfo<T>::KIND;
    static constexpr uint16_t KIND = makeKindId(ContainerKind::Const, INTERNAL_KIND);
    static constexpr std::string_view TYPE_NAME = ComposedTypeName<"db::ColumnConst", T>::VALUE;

    // Empty, except the null constant: a null always has its one row.
    ColumnConst() : Column(KIND) {}

    size_t size() const override { return _empty ? 0 : 1; }
    // Becomes empty; the value is kept.
    void clear() override { _empty = true; }
    void assign(const Column* other) override;
    // startLine is ignored: count 0 empties the column (keeping its value), any other count
    // copies the value and makes the column non-empty.
    void assignFromLine(const Column* other, size_t startLine, size_t count) override;
    // The value only, as it is, even while the column is empty.
    void dump(std::ostream& out) const override { ElementDump::dumpElement(out, _value); }
    ContainerKind getContainerKind() const override { return ContainerKind::Const; }
    InternalKind getInternalKind() const override { return INTERNAL_KIND; }
    std::string_view getTypeName() const override { return TYPE_NAME; }

    // The value, for reading and writing in place; writing does not change the empty flag.
    T& getRaw() { return _value; }
    const T& getRaw() const { return _value; }

    // Stores the value (anything assignable to T, e.g. std::nullopt for an optional); the
    // column then holds its row.
    template <typename U>
        requires std::is_assignable_v<T&, U&&>
    void set(U&& value) {
        _value = std::forward<U>(value);
        _empty = false;
    }

    bool isEmpty() const { return _empty; }

private:
    T _value {};
    bool _empty {!std::is_same_v<T, PropertyNull>};
};

template <typename T>
void ColumnConst<T>::assign(const Column* other) {
    constexpr CheckSite site {"storage/columns/ColumnConst", 59};
    const auto* otherCol = dynamic_cast<const ColumnConst<T>*>(other);
    vexAssert(otherCol, site, "ColumnConst::assign: other is not a ColumnConst of the same type");
    _value = otherCol->_value;
    _empty = otherCol->_empty;
}

template <typename T>
void ColumnConst<T>::assignFromLine(const Column* other, size_t, size_t count) {
    constexpr CheckSite site {"storage/columns/ColumnConst", 66};
    const auto* otherCol = dynamic_cast<const ColumnConst<T>*>(other);
    vexAssert(otherCol, site,
              "ColumnConst::assignFromLine: other is not a ColumnConst of the same type");
    if (count == 0) {
        _empty = true;
        return;
    }
    _value = otherCol->_value;
    _empty = false;
}

}  // namespace db
