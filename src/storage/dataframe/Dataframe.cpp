/*
 * Runs whole-table operations over a list of columns that is walked by position, with a second
 * index for lookup by tag. Appending works out one row range for the whole table, then picks a
 * typed function for each column from a table indexed by the source column's internal kind.
 * Copying is left to the columns' own assign methods, and dumping splits each column's text into
 * lines so that they can be set side by side.
 */
#include "storage/dataframe/Dataframe.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/Assert.h"
#include "common/DispatchErrors.h"
#include "storage/columns/ColumnClasses.h"

namespace db {

namespace {

// Appends the rows of one source column to its destination column: positions start ... end - 1.
using AppendFn = void (*)(const Column* source, Column* destination, size_t start, size_t end);

// The destination has to be a vector of the source's element type T even when the source is a
// const column, since appended rows need individual slots.
template <typename T>
ColumnVector<T>* destinationVector(Column* destination) {
    constexpr CheckSite site {"storage/dataframe/Dataframe", 150};
    auto* dstVec = dynamic_cast<ColumnVector<T>*>(destination);
    vexAssert(dstVec, site, "Invalid destination vector to append.");
    return dstVec;
}

// The kind id has already selected SourceT; the cast confirms that the object really is of that
// class before it is read, and a mismatch is reported under the source's type name.
template <typename SourceT>
const SourceT* sourceColumn(const Column* source) {
    const auto* typed = dynamic_cast<const SourceT*>(source);
    if (!typed) {
        throwUnsupportedColumnOperation(source->getTypeName());
    }
    return typed;
}

template <typename T>
void appendFromVector(const Column* source, Column* destination, size_t start, size_t end) {
    const auto& from = sourceColumn<ColumnVector<T>>(source)->getRaw();
    ColumnVector<T>* dstVec = destinationVector<T>(destination);
    // Counted before resizing: the source may be the destination itself.
    const size_t count = std::min(from.size(), end - start);
    // Resizing to end, not by count, keeps all columns level. With start 5 and end 8, a source of
    // 2 rows fills rows 5 and 6, and row 7 keeps what resize put there.
    dstVec->resize(end);
    // The begin iterators are taken after the resize, which may move the elements and invalidate
    // earlier ones.
    std::copy_n(from.begin(), count, dstVec->getRaw().begin() + static_cast<std::ptrdiff_t>(start));
}

template <typename T>
void appendFromConst(const Column* source, Column* destination, size_t start, size_t end) {
    // One value stands for every appended row: with start 5 and end 8 it is written to rows 5, 6
    // and 7.
    const T value = sourceColumn<ColumnConst<T>>(source)->getRaw();
    ColumnVector<T>* dstVec = destinationVector<T>(destination);
    dstVec->resize(end);
    auto& to = dstVec->getRaw();
    std::fill(to.begin() + static_cast<std::ptrdiff_t>(start),
              to.begin() + static_cast<std::ptrdiff_t>(end), value);
}

// The element types whose vector and const columns can be appended to a vector column.
using AppendableElements =
    TypeList<long, unsigned long, ID<unsigned long, 1>, ID<unsigned long, 2>, EntityList,
             ID<unsigned int, 6>, ID<unsigned long, 3>, ID<unsigned long, 5>, ID<unsigned short, 4>,
             std::string, ValueType, double, CustomBool, std::string_view,
             std::optional<unsigned long>, std::optional<long>, std::optional<double>,
             std::optional<CustomBool>, std::optional<std::string_view>, ListView, ListElementView>;

// Append operations by internal kind, for vector and for const sources; null = unsupported.
struct AppendTable {
    // Both arrays start out all null, so a kind that add never registers stays null and
    // appendColumn refuses it.
    std::array<AppendFn, INTERNAL_KIND_COUNT> fromVector {};
    std::array<AppendFn, INTERNAL_KIND_COUNT> fromConst {};

    template <typename T>
    constexpr void add() {
        const auto kind = static_cast<size_t>(ElementInfo<T>::KIND);
        fromVector[kind] = &appendFromVector<T>;
        // Element types without a const column skip this branch at compile time, so
        // appendFromConst is not instantiated for them and their entry stays null.
        if constexpr (ElementInfo<T>::HAS_CONST) {
            fromConst[kind] = &appendFromConst<T>;
        }
    }

    template <typename... Ts>
    static constexpr AppendTable make(TypeList<Ts...>) {
        AppendTable table;
        (table.add<Ts>(), ...);
        return table;
    }
};

constexpr AppendTable APPEND_TABLE = AppendTable::make(AppendableElements {});

void appendColumn(const Column* source, Column* destination, size_t start, size_t end) {
    const uint16_t kind = source->getKind();
    const auto container = static_cast<ContainerKind>(getContainerKindOf(kind));
    const size_t internal = getInternalKindOf(kind);
    switch (container) {
        case ContainerKind::Vector:
        case ContainerKind::Const: {
            const auto& entries = container == ContainerKind::Vector ? APPEND_TABLE.fromVector
                                                                     : APPEND_TABLE.fromConst;
            // The bounds check comes before the lookup, so an internal kind beyond the table is
            // refused in the same way as a null entry.
            const AppendFn append = internal < entries.size() ? entries[internal] : nullptr;
            if (!append) {
                throwUnsupportedColumnOperation(source->getTypeName());
            }
            append(source, destination, start, end);
            return;
        }
        // These containers are known but cannot be appended, so the error names the column's type;
        // a container kind outside the listed cases gets a different error.
        case ContainerKind::Set:
        case ContainerKind::Mask:
            throwUnsupportedColumnOperation(source->getTypeName());
        default:
            throwUnknownContainerKind();
    }
}

void requireOther(const Dataframe* other, std::string_view operation) {
    constexpr CheckSite site {"storage/dataframe/Dataframe", 30};
    vexAssert(other, site, "Dataframe::{}: the other dataframe is null", operation);
}

// A column's dump, split into lines at newline characters (a final newline starts no line).
std::vector<std::string> dumpLines(const Column* column) {
    std::ostringstream text;
    column->dump(text);
    std::vector<std::string> lines;
    std::istringstream in(text.str());
    // Blank lines are kept, as each line is one row of the dump: "a", a blank line and "b" give
    // three entries.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

// The column must not be null, as its tag is read here. Tag 2 on an empty index grows it to 3
// entries, with tags 0 and 1 null until their columns arrive. Adding a tag again redirects the
// lookup to the newer column, while both stay in the list.
void Dataframe::addColumn(NamedColumn* column) {
    _columns.push_back(column);
    const size_t tag = column->getTag().getValue();
    if (_tagIndex.size() < tag + 1) {
        _tagIndex.resize(tag + 1, nullptr);
    }
    _tagIndex[tag] = column;
}

void Dataframe::clear() {
    for (NamedColumn* column : _columns) {
        column->getColumn()->clear();
    }
}

size_t Dataframe::getLogicalRowCount() const {
    size_t rows = 0;
    for (const NamedColumn* column : _columns) {
        rows = std::max(rows, column->getColumn()->size());
    }
    return rows;
}

bool Dataframe::hasSameShape(const Dataframe* other) const {
    requireOther(other, "hasSameShape");
    if (size() != other->size()) {
        return false;
    }
    for (size_t i = 0; i < size(); ++i) {
        // The kind id covers both container and element type, so a const column and a vector of
        // the same element type count as different shapes.
        if (_columns[i]->getColumn()->getKind() != other->_columns[i]->getColumn()->getKind()) {
            return false;
        }
    }
    return true;
}

bool Dataframe::isRectangular() const {
    constexpr CheckSite site {"storage/dataframe/Dataframe", 48};
    bool sized = false;
    size_t rows = 0;
    for (const NamedColumn* ncol : _columns) {
        vexAssert(ncol && ncol->getColumn(), site,
                  "Attempted to check shape of dataframe with null column.");
        const Column* column = ncol->getColumn();
        // A const column holds one value for all rows, so its size says nothing about the row
        // count.
        if (column->getContainerKind() == ContainerKind::Const) {
            continue;
        }
        // The first non-const column only sets the size to compare with. Sizes 4, const 1, 4 pass;
        // 4, const 1, 3 fail; a table with no columns or only const ones passes.
        if (sized && column->size() != rows) {
            return false;
        }
        rows = column->size();
        sized = true;
    }
    return true;
}

void Dataframe::append(const Dataframe* other) {
    requireOther(other, "append");
    constexpr CheckSite site {"storage/dataframe/Dataframe", 132};
    vexAssert(this->size() == other->size(), site,
              "Attempted to append a Dataframe of size {} to a Dataframe of size {}.",
              other->size(), this->size());
    // The range is fixed before any column grows, because the row count would change once the
    // first column is resized. With 5 rows here and 3 in other, every column is extended to 8, and
    // shorter ones are padded up to row 5 first.
    const size_t start = getLogicalRowCount();
    const size_t end = start + other->getLogicalRowCount();
    for (size_t i = 0; i < size(); ++i) {
        appendColumn(other->_columns[i]->getColumn(), _columns[i]->getColumn(), start, end);
    }
}

void Dataframe::copyFrom(const Dataframe* other) {
    requireOther(other, "copyFrom");
    // Surplus columns on either side are left as they are.
    const size_t count = std::min(size(), other->size());
    for (size_t i = 0; i < count; ++i) {
        _columns[i]->getColumn()->assign(other->_columns[i]->getColumn());
    }
}

void Dataframe::copyFromLine(const Dataframe* other, size_t startLine, size_t count) {
    requireOther(other, "copyFromLine");
    const size_t columns = std::min(size(), other->size());
    for (size_t i = 0; i < columns; ++i) {
        _columns[i]->getColumn()->assignFromLine(other->_columns[i]->getColumn(), startLine,
                                                 count);
    }
}

void Dataframe::dump(std::ostream& out) const {
    if (_columns.empty()) {
        return;
    }
    std::vector<std::vector<std::string>> columnLines;
    size_t rows = 0;
    for (const NamedColumn* column : _columns) {
        columnLines.push_back(dumpLines(column->getColumn()));
        // The row count comes from the dumped lines, not from column sizes, so a value whose text
        // spans two lines takes two rows.
        rows = std::max(rows, columnLines.back().size());
    }
    for (const NamedColumn* column : _columns) {
        out << fmt::format("Column ${}[{}]\t", column->getTag().getValue(), column->getName());
    }
    out << '\n';
    for (size_t row = 0; row < rows; ++row) {
        for (const auto& lines : columnLines) {
            // A column that has run out of lines shows "_", which keeps the later columns under
            // their headers. With 3 and 1 lines, the second column shows it in the last two rows.
            out << (row < lines.size() ? std::string_view {lines[row]} : std::string_view {"_"})
                << '\t';
        }
        out << '\n';
    }
}

}  // namespace db
