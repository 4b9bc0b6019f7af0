#pragma once

// The list-element grammar of the wire, one row per element tag (db::ListBufferTypeTag): what
// follows an element's tag byte, what the element takes of the value bytes its list declared,
// and the Arrow type and child name of its values. The list reader, both decoder outputs, the
// scan of deferred list values and the Arrow lists all read this one table.

#include <array>
#include <cstdint>

#include "storage/columns/ListView.h"

namespace net::proto {

// The element tags by name, as the bytes the wire carries.
namespace list_tag {
inline constexpr uint8_t INT64 = static_cast<uint8_t>(db::ListBufferTypeTag::Int64);
inline constexpr uint8_t UINT64 = static_cast<uint8_t>(db::ListBufferTypeTag::UInt64);
inline constexpr uint8_t DOUBLE = static_cast<uint8_t>(db::ListBufferTypeTag::Double);
inline constexpr uint8_t BOOL = static_cast<uint8_t>(db::ListBufferTypeTag::Bool);
inline constexpr uint8_t STRING = static_cast<uint8_t>(db::ListBufferTypeTag::String);
inline constexpr uint8_t EMBEDDING = static_cast<uint8_t>(db::ListBufferTypeTag::Embedding);
inline constexpr uint8_t LIST = static_cast<uint8_t>(db::ListBufferTypeTag::List);
}  // namespace list_tag

// What follows an element's tag byte.
enum class ListElementForm : uint8_t {
    Fixed,    // a value of `head - 1` bytes
    Content,  // a 4-byte length, then that many content bytes (a string's, an embedding's floats)
    Nested,   // a 4-byte element count and a 4-byte value-byte count, then the elements
};

struct ListElementLayout {
    ListElementForm form;
    uint8_t head;             // the tag and what follows it before any content or element
    uint8_t valueBytes;       // what the element takes of its list's declared value bytes
    const char* arrowFormat;  // the Arrow type of its values (an embedding: list<float32>)
    const char* arrowName;    // its child's name in a struct or union of several types
};

inline constexpr std::array<ListElementLayout, db::MAX_LIST_BUFFER_TAG + 1> LIST_ELEMENTS {{
    {ListElementForm::Fixed, 9, 8, "l", "int64"},
    {ListElementForm::Fixed, 9, 8, "L", "uint64"},
    {ListElementForm::Fixed, 9, 8, "g", "double"},
    {ListElementForm::Fixed, 2, 1, "b", "bool"},
    {ListElementForm::Content, 5, 16, "u", "string"},
    {ListElementForm::Content, 5, 16, "+l", "embedding"},
    {ListElementForm::Nested, 9, 16, "+l", "list"},
}};

// The layout of a valid tag (at most db::MAX_LIST_BUFFER_TAG; callers check it first).
constexpr const ListElementLayout& listElement(uint8_t tag) { return LIST_ELEMENTS[tag]; }

static_assert(listElement(list_tag::BOOL).head == 2 && listElement(list_tag::INT64).head == 9);

}  // namespace net::proto
