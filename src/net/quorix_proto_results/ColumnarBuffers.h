#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/columns/DefaultInitAllocator.h"

namespace net::proto {

// The rows of one column decoded straight into the contiguous buffers that a columnar consumer
// (an Arrow array) takes over, instead of into the column's own rows: one set of named buffers
// per family. The validity bitmap of an optional column is DfColumnState::validity (handed over
// as ColumnarColumn::validity), in Arrow's bit order.

// Where each row of a column with offsets ends: rows + 1 offsets after a first 0, 32-bit until
// they pass INT32_MAX, 64-bit from then on.
struct ColumnarOffsets {
    bool wide {false};
    db::ColumnStorage<int32_t> offsets32;
    db::ColumnStorage<int64_t> offsets64;

    ColumnarOffsets() { offsets32.assign(1, 0); }

    // Ends the current row at offset `end`.
    [[gnu::always_inline]] void endRow(uint64_t end) {
        if (!wide && end <= static_cast<uint64_t>(INT32_MAX)) [[likely]] {
            db::appendTo(offsets32, static_cast<int32_t>(end));
        } else {
            endWideRow(end);
        }
    }
    [[gnu::noinline]] void endWideRow(uint64_t end) {
        if (!wide) {
            offsets64.assign(offsets32.begin(), offsets32.end());
            db::ColumnStorage<int32_t>().swap(offsets32);
            wide = true;
        }
        db::appendTo(offsets64, static_cast<int64_t>(end));
    }
    // Where the current row starts.
    uint64_t rowStart() const {
        return wide ? static_cast<uint64_t>(offsets64.back())
                    : static_cast<uint64_t>(offsets32.back());
    }
    // Rows ended so far.
    size_t rowCount() const { return (wide ? offsets64.size() : offsets32.size()) - 1; }
};

// Strings: offsets into their characters. Their text is checked as it is written, while it is
// still in the cache (a consumer that needs valid UTF-8 need not read it all again):
// `invalidTextRow` is the first checked row that is not valid UTF-8; the rows in
// `uncheckedTextRows` (values that a later message completed) were not checked.
struct ColumnarStrings {
    ColumnarOffsets offsets;
    db::ColumnStorage<char> chars;
    std::optional<uint64_t> invalidTextRow;
    std::vector<uint64_t> uncheckedTextRows;

    void noteInvalidText(uint64_t row) {
        if (!invalidTextRow || row < *invalidTextRow) {
            invalidTextRow = row;
        }
    }
};

// Embeddings: offsets, counted in floats, into the floats' bytes.
struct ColumnarEmbeddings {
    ColumnarOffsets offsets;
    db::ColumnStorage<char> floatBytes;
};

// Entity lists: offsets into the entities, whose types (0 node, 1 edge) and ids are two buffers.
struct ColumnarEntityLists {
    ColumnarOffsets offsets;
    db::ColumnStorage<char> types;
    db::ColumnStorage<uint64_t> ids;
};

// Optional int64, uint64 and double values: their 8-byte values (whatever the wire carries in a
// null row's slot).
struct ColumnarNumbers {
    db::ColumnStorage<uint64_t> values;
};

}  // namespace net::proto
