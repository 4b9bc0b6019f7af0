#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/columns/Column.h"
#include "storage/columns/ColumnVector.h"

namespace db {

// A table of string fields: each field is a string column (not owned), looked up by position or
// by header text.
class ColumnStringTable final : public Column {
public:
    using Field = ColumnVector<std::string>;

    static constexpr InternalKind INTERNAL_KIND = InternalKind::None;
    static constexpr uint16_t KIND = makeKindId(ContainerKind::StringTable, INTERNAL_KIND);
    static constexpr std::string_view TYPE_NAME = "db::ColumnStringTable";

    ColumnStringTable() : Column(KIND) {}

    // Rows of field 0, or 0 without fields.
    size_t getRowCount() const { return _columns.empty() ? 0 : _columns.front()->size(); }
    size_t size() const override { return getRowCount(); }
    // Clears every field; fields, headers and index stay.
    void clear() override;
    // Field i assigns other's field i; headers and index are not copied.
    void assign(const Column* other) override;
    void assignFromLine(const Column* other, size_t startLine, size_t count) override;
    // "ColumnStringTable(fields=<n>, rows=<r>)" without a newline.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override { return ContainerKind::StringTable; }
    InternalKind getInternalKind() const override { return INTERNAL_KIND; }
    std::string_view getTypeName() const override { return TYPE_NAME; }

    // Appends a field (not owned; must outlive the table and not be null).
    void addField(Field* field);
    size_t getFieldCount() const { return _columns.size(); }
    Field* getField(size_t i) const { return _columns.at(i); }

    // Exchanges the headers with the caller's array (which receives the previous headers) and
    // rebuilds the index; of two equal headers the later position wins.
    void setHeaders(std::vector<std::string>& headers);
    // The field named `header`, or null.
    Field* findFieldByHeader(std::string_view header) const;

private:
    const ColumnStringTable* asStringTable(const Column* other, const CheckSite& site) const;

    std::vector<Field*> _columns;
    std::vector<std::string> _headers;
    std::unordered_map<std::string_view, size_t> _headerIndex;
};

}  // namespace db
