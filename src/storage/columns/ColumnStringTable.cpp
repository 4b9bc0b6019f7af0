/*
 * Presents a group of string columns, which it points to but does not own, as one table. Clearing
 * and copying are passed on to each field, so they change the columns themselves for every holder
 * of those pointers. Copies pair fields by position and need equal field counts. Headers are kept
 * apart from the fields and joined to them only by position at lookup, so the two can be set in
 * either order.
 */
#include "storage/columns/ColumnStringTable.h"

#include <utility>

#include <fmt/format.h>

#include "common/Assert.h"

namespace db {

void ColumnStringTable::clear() {
    for (Field* field : _columns) {
        field->clear();
    }
}

const ColumnStringTable* ColumnStringTable::asStringTable(const Column* other,
                                                          const CheckSite& site) const {
    const auto* otherCol = dynamic_cast<const ColumnStringTable*>(other);
    // The cast gives null for a null pointer too, so this one check covers both cases. The site is
    // the calling method's own.
    vexAssert(otherCol, site, "ColumnStringTable: other is not a ColumnStringTable");
    return otherCol;
}

void ColumnStringTable::assign(const Column* other) {
    constexpr CheckSite classSite {"storage/columns/ColumnStringTable", 27};
    const ColumnStringTable* src = asStringTable(other, classSite);
    constexpr CheckSite site {"storage/columns/ColumnStringTable", 31};
    vexAssert(_columns.size() == src->_columns.size(), site,
              "ColumnStringTable::assign: field count mismatch");
    for (size_t i = 0; i < _columns.size(); ++i) {
        _columns[i]->assign(src->_columns[i]);
    }
}

void ColumnStringTable::assignFromLine(const Column* other, size_t startLine, size_t count) {
    constexpr CheckSite classSite {"storage/columns/ColumnStringTable", 39};
    const ColumnStringTable* src = asStringTable(other, classSite);
    constexpr CheckSite site {"storage/columns/ColumnStringTable", 43};
    vexAssert(_columns.size() == src->_columns.size(), site,
              "ColumnStringTable::assignFromLine: field count mismatch");
    for (size_t i = 0; i < _columns.size(); ++i) {
        _columns[i]->assignFromLine(src->_columns[i], startLine, count);
    }
}

void ColumnStringTable::dump(std::ostream& out) const {
    out << fmt::format("ColumnStringTable(fields={}, rows={})", _columns.size(), getRowCount());
}

void ColumnStringTable::addField(Field* field) {
    constexpr CheckSite site {"storage/columns/ColumnStringTable", 60};
    vexAssert(field, site, "ColumnStringTable::addField: null field");
    _columns.push_back(field);
}

void ColumnStringTable::setHeaders(std::vector<std::string>& headers) {
    _headers.swap(headers);
    // The keys are views into the header strings, so the index has to be rebuilt with them; after
    // the swap the old keys view text that the caller now holds.
    _headerIndex.clear();
    _headerIndex.reserve(_headers.size());
    for (size_t i = 0; i < _headers.size(); ++i) {
        // Headers a, b, a leave a at 2 and b at 1.
        _headerIndex.insert_or_assign(std::string_view {_headers[i]}, i);
    }
}

ColumnStringTable::Field* ColumnStringTable::findFieldByHeader(std::string_view header) const {
    const auto found = _headerIndex.find(header);
    // There may be more headers than fields: with 3 headers and 2 fields, the last header is found
    // at position 2 and still gives null.
    if (found == _headerIndex.end() || found->second >= _columns.size()) {
        return nullptr;
    }
    return _columns[found->second];
}

}  // namespace db
