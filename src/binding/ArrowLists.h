#pragma once

// List values as Arrow arrays. A list value's elements may be of any of the list value types,
// and lists nest; the Arrow type of a column is inferred from all of its values: at each depth,
// the one type every element there shares, or a dense union of the types present.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/columns/ListView.h"

namespace pybindings::arrow {

struct Array;

// The element types seen at one depth of a column's list values, and (for lists among them)
// those of their elements, one depth down.
struct ListShape {
    uint8_t tags {0};  // a bit per ListBufferTypeTag seen
    std::unique_ptr<ListShape> items;

    // Adds one element (and, for a list, its elements); `depth` counts the lists around it.
    void addElement(db::ListElementView element, size_t depth);
    // Adds the elements of one list value, found at `depth`.
    void addListItems(db::ListView list, size_t depth);

    // Whether an array of this shape can hold `element` (and, for a list, its elements).
    bool covers(db::ListElementView element) const;
    bool coversListItems(db::ListView list) const;
};

// The bytes the Arrow arrays of one element (and, for a list, of its elements) take: its value
// (8 bytes for a number, the characters or floats of a string or embedding), an offset where
// it has one, and a union's type id and offset, which every element is counted as having.
uint64_t listElementArrowBytes(db::ListElementView element);
// The same for the elements of one list value.
uint64_t listItemsArrowBytes(db::ListView list);

// Whether every string in `element` (a string, or one at any depth of a list) is valid UTF-8.
bool listTextIsValid(db::ListElementView element);
bool listItemsTextIsValid(db::ListView list);

// The array of one column's rows of list values, of the type `shape` gives.
class ListArrayBuilder {
public:
    // `tags` are the types at this depth; `items` the shape below (for lists), may be null.
    ListArrayBuilder(uint8_t tags, const ListShape* items);
    ~ListArrayBuilder();
    ListArrayBuilder(const ListArrayBuilder&) = delete;
    ListArrayBuilder& operator=(const ListArrayBuilder&) = delete;

    void append(db::ListElementView element);
    // Appends a list value (of a column whose rows are lists).
    void appendList(db::ListView list);

    std::shared_ptr<Array> finish();

private:
    class Single;
    std::unique_ptr<Single>& single(db::ListBufferTypeTag tag);

    uint8_t _tags;
    const ListShape* _items;
    std::array<std::unique_ptr<Single>, 7> _singles;  // by tag
    // A dense union when several types are present: the type (the tag) and the index within
    // that type's child of every element.
    bool _union;
    std::vector<int8_t> _typeIds;
    std::vector<int32_t> _offsets;
    int64_t _length {0};
};

}  // namespace pybindings::arrow
