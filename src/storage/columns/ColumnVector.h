#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "common/Assert.h"
#include "storage/columns/Column.h"
#include "storage/columns/DefaultInitAllocator.h"
#include "storage/columns/ElementDump.h"
#include "storage/columns/ElementTypes.h"

namespace db {

// A column holding one value per row: row i is element i of a contiguous array.
template <typename T>
class ColumnVector final : public Column {
public:
    using Element = T;
    // A std::vector<T>; for integers, doubles, enums and pointers its allocator leaves elements
    // uninitialised on a plain resize(n) (see resize and resizeForOverwrite).
    using Container = ColumnStorage<T>;

    static constexpr InternalKind INTERNAL_KIND = ElementInfo<T>::KIND;
    static constexpr uint16_t KIND = makeKindId(ContainerKind::Vector, INTERNAL_KIND);
    static constexpr std::string_view TYPE_NAME =
        ComposedTypeName<"db::ColumnVector", T>::VALUE;

    ColumnVector() : Column(KIND) {}

    size_t size() const override { return _values.size(); }
    // Removes every element; the array keeps its capacity.
    void clear() override { _values.clear(); }
    void assign(const Column* other) override;
    void assignFromLine(const Column* other, size_t startLine, size_t count) override;
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override { return ContainerKind::Vector; }
    InternalKind getInternalKind() const override { return INTERNAL_KIND; }
    std::string_view getTypeName() const override { return TYPE_NAME; }

    // The element array, for reading and writing in place (and moving out).
    // Prefer resize() over getRaw().resize(): for integers, doubles, enums and pointers the
    // latter leaves new elements uninitialised.
    Container& getRaw() { return _values; }
    const Container& getRaw() const { return _values; }

    // Resizes to n elements; new elements are value-initialised (zero, or all ones for
    // identifiers), surplus elements removed.
    void resize(size_t n) {
        if constexpr (SKIPS_ELEMENT_INIT<T>) {
            _values.resize(n, T {});
        } else {
            _values.resize(n);
        }
    }

    // Resizes to n elements without initialising new elements of integer, double, enum or
    // pointer type (others are value-initialised as by resize). For storage that is overwritten
    // at once: every new element must be written before anyone reads the column.
    void resizeForOverwrite(size_t n) { _values.resize(n); }

private:
    Container _values;
};

template <typename T>
void ColumnVector<T>::assign(const Column* other) {
    constexpr CheckSite site {"storage/columns/ColumnVector", 98};
    const auto* otherCol = dynamic_cast<const ColumnVector<T>*>(other);
    vexAssert(otherCol, site, "ColumnVector::assign: other is not a ColumnVector of the same type");
    _values = otherCol->_values;
}

template <typename T>
void ColumnVector<T>::assignFromLine(const Column* other, size_t startLine, size_t count) {
    constexpr CheckSite site {"storage/columns/ColumnVector", 104};
    const auto* otherCol = dynamic_cast<const ColumnVector<T>*>(other);
    vexAssert(otherCol, site,
              "ColumnVector::assignFromLine: other is not a ColumnVector of the same type");
    const size_t available = otherCol->_values.size();
    constexpr CheckSite rangeSite {"storage/columns/ColumnVector", 112};
    vexAssert(startLine <= available && count <= available - startLine, rangeSite,
              "ColumnVector::assignFromLine: {} rows from row {} exceed a column of {} rows",
              count, startLine, available);
    if (otherCol == this) {
        // Keep the range in place: drop what follows it, then what precedes it.
        _values.erase(_values.begin() + static_cast<std::ptrdiff_t>(startLine + count),
                      _values.end());
        _values.erase(_values.begin(), _values.begin() + static_cast<std::ptrdiff_t>(startLine));
        return;
    }
    const auto first = otherCol->_values.begin() + static_cast<std::ptrdiff_t>(startLine);
    _values.assign(first, first + static_cast<std::ptrdiff_t>(count));
}

template <typename T>
void ColumnVector<T>::dump(std::ostream& out) const {
    out << fmt::format("Vec, sz={}", _values.size()) << '\n';
    out << fmt::format("@{}", fmt::ptr(this)) << '\n';
    for (const T& value : _values) {
        ElementDump::dumpElement(out, value);
    }
}

}  // namespace db
