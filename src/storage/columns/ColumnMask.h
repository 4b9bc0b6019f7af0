#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "storage/columns/Column.h"

namespace db {

// A row mask: one byte per row.
class ColumnMask final : public Column {
public:
    static constexpr InternalKind INTERNAL_KIND = InternalKind::None;
    static constexpr uint16_t KIND = makeKindId(ContainerKind::Mask, INTERNAL_KIND);
    static constexpr std::string_view TYPE_NAME = "db::ColumnMask";

    ColumnMask() : Column(KIND) {}

    size_t size() const override { return _bytes.size(); }
    // Removes every byte; capacity is kept.
    void clear() override { _bytes.clear(); }
    void assign(const Column* other) override;
    void assignFromLine(const Column* other, size_t startLine, size_t count) override;
    // "ColumnMask of size=<n>", then one line per byte in decimal.
    void dump(std::ostream& out) const override;
    ContainerKind getContainerKind() const override { return ContainerKind::Mask; }
    InternalKind getInternalKind() const override { return INTERNAL_KIND; }
    std::string_view getTypeName() const override { return TYPE_NAME; }

    std::vector<uint8_t>& getRaw() { return _bytes; }
    const std::vector<uint8_t>& getRaw() const { return _bytes; }

private:
    std::vector<uint8_t> _bytes;
};

}  // namespace db
