#pragma once

// List values as Arrow arrays. A list value's elements may be of any of the list value types,
// and lists nest. The decoder writes a column's list values columnar, depth by depth
// (ColumnarListValues); the Arrow type of a column follows from the types seen at each depth
// over all of its batches: at each depth the one type every element there shares, or, where
// several types meet, a struct with one nullable child per type (exactly one child set per
// element) or a dense union of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/quorix_proto_results/ColumnarLists.h"
#include "storage/columns/ListView.h"

namespace pybindings::arrow {

struct Array;

// How a depth whose elements are of several types becomes an Arrow type.
enum class MixedLists {
    Struct,  // struct<int64, ..., list>: nullable children, one set per element
    Union,   // dense_union<int64, ..., list>
};

// The MixedLists of its name, "struct" or "union"; throws std::invalid_argument for another.
MixedLists mixedListsNamed(std::string_view name);

// The types seen at each depth of a column's list values (a bit per ListBufferTypeTag), the
// column's rows at depth 0.
struct ListShape {
    std::vector<uint8_t> tags;

    uint8_t at(size_t depth) const { return depth < tags.size() ? tags[depth] : 0; }
    // Adds the types of `other` at each depth.
    void widen(const std::vector<uint8_t>& other);
    // Whether an array of this shape can hold values of shape `other`.
    bool covers(const std::vector<uint8_t>& other) const;
};

// Appends the elements of list storage to columnar list values: `element` as an element at
// `depth`, or `rows` rows that each hold the list `list` (a List constant repeated).
void appendListElement(net::proto::ColumnarListValues& values, db::ListElementView element,
                       size_t depth);
void appendListRows(net::proto::ColumnarListValues& values, db::ListView list, uint64_t rows);

// The first row (at depth 0) whose value holds a string that is not valid UTF-8, and whether
// that row's value is the string itself (rather than a list holding it); strings a later
// message completed are checked here.
struct InvalidListText {
    uint64_t row;
    bool rowIsString;
};
std::optional<InvalidListText> firstInvalidListText(const net::proto::ColumnarListValues& values);

// The bytes the arrays of `values` allocate beyond the buffers they take over.
uint64_t listArraysBytes(const net::proto::ColumnarListValues& values, const ListShape& shape,
                         MixedLists mixed);

// The array of a column's list values (the rows at depth 0), of the types `shape` gives, which
// must cover `values`. Takes their buffers over. Throws QuorixException when a depth holds more
// items than Arrow's int32 list offsets can pass.
std::shared_ptr<Array> listValuesArray(net::proto::ColumnarListValues& values,
                                       const ListShape& shape, MixedLists mixed);

// The bytes the Arrow arrays of one element (and, for a list, of its elements) take: its value
// (8 bytes for a number, the characters or floats of a string or embedding), an offset where
// it has one, and a union's type id and offset, which every element is counted as having.
uint64_t listElementArrowBytes(db::ListElementView element);
// The same for the elements of one list value.
uint64_t listItemsArrowBytes(db::ListView list);

// Whether every string in `element` (a string, or one at any depth of a list) is valid UTF-8.
bool listTextIsValid(db::ListElementView element);
bool listItemsTextIsValid(db::ListView list);

}  // namespace pybindings::arrow
