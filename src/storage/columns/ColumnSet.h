/*
 * Keeps distinct identifiers in a hash set behind the common column interface. Callers fill and
 * read the set through getRaw(), and size() counts distinct values, so inserting a duplicate does
 * not add a row. Whole columns can be copied with assign(), but a range of rows cannot. The
 * element type needs a std::hash and, for dump(), a getValue() that can be streamed.
 */
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "common/Assert.h"
#include "storage/columns/Column.h"
#include "storage/columns/ElementTypes.h"

namespace db {

// A column holding a set of identifiers: unique values in no particular order.
template <typename T>
class ColumnSet final : public Column {
public:
    using Element = T;
    using Container = std::unordered_set<T>;

    static constexpr InternalKind INTERNAL_KIND = ElementInfo<T>::KIND;
    // An element kind of 12 gives 3 * 256 + 12 = 780.
    static constexpr uint16_t KIND = makeKindId(ContainerKind::Set, INTERNAL_KIND);
    static constexpr std::string_view TYPE_NAME = ComposedTypeName<"db::ColumnSet", T>::VALUE;

    ColumnSet() : Column(KIND) {}

    size_t size() const override { return _values.size(); }
    void clear() override { _values.clear(); }
    void assign(const Column* other) override;
    // Not supported for sets: always fails.
    void assignFromLine(const Column* other, size_t startLine, size_t count) override;
    // "ColumnSet of size=<n>", then one line per element in iteration order.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override { return ContainerKind::Set; }
    InternalKind getInternalKind() const override { return INTERNAL_KIND; }
    std::string_view getTypeName() const override { return TYPE_NAME; }

    Container& getRaw() { return _values; }
    const Container& getRaw() const { return _values; }

private:
    Container _values;
};

template <typename T>
void ColumnSet<T>::assign(const Column* other) {
    constexpr CheckSite site {"storage/columns/ColumnSet", 68};
    const auto* otherCol = dynamic_cast<const ColumnSet<T>*>(other);
    // A null source and a set of another element type both come out of the cast as null and fail
    // here.
    vexAssert(otherCol, site, "ColumnSet::assign: other is not a ColumnSet of the same type");
    _values = otherCol->_values;
}

// The elements have no defined order, so a start line and a count would not select definite
// values. The override is still needed because the base method is pure virtual.
template <typename T>
void ColumnSet<T>::assignFromLine(const Column*, size_t, size_t) {
    constexpr CheckSite site {"storage/columns/ColumnSet", 74};
    vexAssert(false, site, "ColumnSet::assignFromLine: not implemented for ColumnSet");
}

template <typename T>
void ColumnSet<T>::dump(std::ostream& out) const {
    out << fmt::format("ColumnSet of size={}", _values.size()) << '\n';
    // Two sets with equal contents may print their lines in different orders.
    for (const T& value : _values) {
        out << value.getValue() << '\n';
    }
}

}  // namespace db
