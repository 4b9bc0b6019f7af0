#include "binding/ArrowLists.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "binding/ArrowBuffers.h"
#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "net/quorix_proto_common/ListElementGrammar.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings::arrow {

namespace {

using db::ListBufferTypeTag;
using net::proto::ColumnarListLevel;
using net::proto::ColumnarListValues;
using net::proto::ColumnarOffsets;
using net::proto::listTagBit;
using Embedding = std::span<const float>;

using net::proto::list_tag::BOOL;
using net::proto::list_tag::DOUBLE;
using net::proto::list_tag::EMBEDDING;
using net::proto::list_tag::INT64;
using net::proto::list_tag::LIST;
using net::proto::list_tag::STRING;
using net::proto::list_tag::UINT64;
constexpr uint8_t TYPES = db::MAX_LIST_BUFFER_TAG + 1;

void requireListDepth(size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        throw QuorixException(
            fmt::format("List value nested deeper than {} levels", db::MAX_LIST_NESTING));
    }
}

bool isSingle(uint8_t tags) { return tags != 0 && (tags & (tags - 1)) == 0; }

uint8_t singleTag(uint8_t tags) { return static_cast<uint8_t>(__builtin_ctz(tags)); }

template <typename T, typename A>
std::shared_ptr<Storage<T>> moved(std::vector<T, A>& values) {
    static_assert(std::is_same_v<std::vector<T, A>, Storage<T>>);
    return std::make_shared<Storage<T>>(std::move(values));
}

uint64_t offsetAt(const ColumnarOffsets& offsets, uint64_t row) {
    return offsets.wide ? static_cast<uint64_t>(offsets.offsets64[row])
                        : static_cast<uint64_t>(offsets.offsets32[row]);
}

// The elements of type `tag` in a level (its dense child's length).
uint64_t countOf(const ColumnarListLevel& level, uint8_t tag) {
    switch (tag) {
        case INT64: return level.int64s.size();
        case UINT64: return level.uint64s.size();
        case DOUBLE: return level.doubles.size();
        case BOOL: return level.bools.size();
        case STRING: return level.strings.offsets.rowCount();
        case EMBEDDING: return level.embeddings.offsets.rowCount();
        default: return level.lists.rowCount();
    }
}

// The type of each element of a level: its kept types, or its one type repeated.
std::shared_ptr<Storage<uint8_t>> elementTags(ColumnarListLevel& level) {
    if (level.mixed()) {
        return moved(level.tags);
    }
    auto tags = newStorage<uint8_t>(level.elements);
    if (level.elements > 0) {
        std::memset(tags->data(), level.onlyTag, level.elements);
    }
    return tags;
}

// The position at its depth of the `k`-th element of type `tag` in a level.
uint64_t elementIndex(const ColumnarListLevel& level, uint8_t tag, uint64_t k) {
    if (!level.mixed()) {
        return k;
    }
    for (uint64_t i = 0; i < level.tags.size(); ++i) {
        if (level.tags[i] == tag && k-- == 0) {
            return i;
        }
    }
    return level.tags.size();
}

// -- arrays --------------------------------------------------------------------------------------

std::shared_ptr<Array> levelArray(ColumnarListValues& values, size_t depth, const ListShape& shape,
                                  MixedLists mixed);

// The offsets of a list-like array (embeddings, lists) at a depth, as Arrow's int32 offsets.
std::shared_ptr<Storage<int32_t>> listOffsets(ColumnarOffsets& offsets) {
    if (offsets.wide) {
        throwTooManyListItems(static_cast<size_t>(offsets.offsets64.back()), ListItems::ItemsAtDepth);
    }
    return moved(offsets.offsets32);
}

// The array of a level's elements of one type (dense: one row per such element).
std::shared_ptr<Array> typedArray(ColumnarListValues& values, size_t depth, uint8_t tag,
                                  const ListShape& shape, MixedLists mixed) {
    ColumnarListLevel& level = values.level(depth);
    auto array = newArray(net::proto::listElement(tag).arrowFormat,
                          static_cast<int64_t>(countOf(level, tag)));
    addNoValidity(*array);  // list values hold no nulls
    switch (tag) {
        case INT64: addBuffer(*array, moved(level.int64s)); break;
        case UINT64: addBuffer(*array, moved(level.uint64s)); break;
        case DOUBLE: addBuffer(*array, moved(level.doubles)); break;
        case BOOL: addBuffer(*array, packBits(level.bools.data(), level.bools.size())); break;
        case STRING: {
            // Large (64-bit offsets) in every batch where one batch's strings at this depth
            // passed 2 GiB: the batches share one schema.
            ColumnarOffsets& offsets = level.strings.offsets;
            if (offsets.wide || (shape.at(depth) & net::proto::LARGE_STRINGS) != 0) {
                array->format = "U";
                if (!offsets.wide) {
                    offsets.offsets64.assign(offsets.offsets32.begin(), offsets.offsets32.end());
                }
                addBuffer(*array, moved(offsets.offsets64));
            } else {
                addBuffer(*array, moved(offsets.offsets32));
            }
            addBuffer(*array, moved(level.strings.chars));
            break;
        }
        case EMBEDDING: {
            addBuffer(*array, listOffsets(level.embeddings.offsets));
            const uint64_t floats = level.embeddings.floatBytes.size() / sizeof(float);
            auto items = newArray("f", static_cast<int64_t>(floats));
            items->name = "item";
            addNoValidity(*items);
            addBuffer(*items, moved(level.embeddings.floatBytes));
            array->children.push_back(std::move(items));
            break;
        }
        default: {
            addBuffer(*array, listOffsets(level.lists));
            std::shared_ptr<Array> items = levelArray(values, depth + 1, shape, mixed);
            items->name = "item";
            array->children.push_back(std::move(items));
            break;
        }
    }
    return array;
}

// The offsets of `n` rows where the rows for which isThis(row) holds take the ranges of the dense
// `offsets` in turn, and the others are empty.
template <typename Offset, typename IsThis>
std::shared_ptr<Storage<Offset>> spreadOffsets(const void* offsets, size_t n, IsThis isThis) {
    const auto* dense = static_cast<const Offset*>(offsets);
    auto spread = newStorage<Offset>(n + 1);
    (*spread)[0] = 0;
    for (size_t i = 0, k = 0; i < n; ++i) {
        k += isThis(i) ? 1 : 0;
        (*spread)[i + 1] = dense[k];
    }
    return spread;
}

// Spreads a dense array of one type over all `tags.size()` elements of its depth, as a struct's
// child: null where an element is of another type, the k-th value where the k-th element of this
// type is.
void spreadOver(Array& array, const Storage<uint8_t>& tags, uint8_t tag) {
    const size_t n = tags.size();
    const auto isThis = [&](size_t i) { return tags[i] == tag; };
    const size_t present = static_cast<size_t>(array.length);
    const std::string& format = array.format;
    std::shared_ptr<void> values;
    const void* valuesBuffer = nullptr;
    if (format == "b") {
        const auto* dense = static_cast<const uint8_t*>(array.buffers[1]);
        size_t k = 0;
        auto bits = bitsOf(n, [&](size_t i) {
            if (!isThis(i)) {
                return false;
            }
            const size_t at = k++;
            return ((dense[at / 8] >> (at % 8)) & 1u) != 0;
        });
        valuesBuffer = bits->data();
        values = std::move(bits);
    } else if (format == "l" || format == "L" || format == "g") {
        const auto* dense = static_cast<const uint64_t*>(array.buffers[1]);
        auto spread = std::make_shared<Storage<uint64_t>>(n, uint64_t {0});
        for (size_t i = 0, k = 0; i < n; ++i) {
            if (isThis(i)) {
                (*spread)[i] = dense[k++];
            }
        }
        valuesBuffer = spread->data();
        values = std::move(spread);
    } else if (format == "U") {
        auto spread = spreadOffsets<int64_t>(array.buffers[1], n, isThis);
        valuesBuffer = spread->data();
        values = std::move(spread);
    } else {  // "u" and "+l": int32 offsets
        auto spread = spreadOffsets<int32_t>(array.buffers[1], n, isThis);
        valuesBuffer = spread->data();
        values = std::move(spread);
    }
    // The dense values go (the buffer after the validity is the first one the array owns); the
    // spread ones take their place. Contents and children stay.
    array.buffers[1] = valuesBuffer != nullptr ? valuesBuffer : EMPTY_BUFFER;
    array.owners.front() = std::move(values);
    array.length = static_cast<int64_t>(n);
    array.nullCount = static_cast<int64_t>(n - present);
    if (array.nullCount != 0) {
        auto validity = bitsOf(n, isThis);
        array.buffers[0] = validity->data();
        array.owners.push_back(std::move(validity));
    }
}

// The array of the elements at `depth`: of their one type, or a struct or union of the types
// the shape has there.
std::shared_ptr<Array> levelArray(ColumnarListValues& values, size_t depth, const ListShape& shape,
                                  MixedLists mixed) {
    requireListDepth(depth);
    const uint8_t tags = shape.at(depth) & net::proto::LIST_TYPE_BITS;
    const uint64_t elements = values.elementsAt(depth);
    if (tags == 0) {
        // Only empty lists ever reached this depth: items of the null type.
        auto array = newArray("n", static_cast<int64_t>(elements));
        array->nullCount = static_cast<int64_t>(elements);
        return array;
    }
    if (isSingle(tags)) {
        return typedArray(values, depth, singleTag(tags), shape, mixed);
    }
    ColumnarListLevel& level = values.level(depth);
    if (mixed == MixedLists::Union) {
        // A union's offsets are int32: no type may have more elements here than they reach.
        for (uint8_t tag = 0; tag < TYPES; ++tag) {
            requireListItems(countOf(level, tag), ListItems::ItemsAtDepth);
        }
    }
    const std::shared_ptr<Storage<uint8_t>> typeIds = elementTags(level);
    auto array = newArray(mixed == MixedLists::Struct ? "+s" : "", static_cast<int64_t>(elements));
    std::string format = "+ud:";
    for (uint8_t tag = 0; tag < TYPES; ++tag) {
        if ((tags & listTagBit(tag)) == 0) {
            continue;
        }
        std::shared_ptr<Array> child = typedArray(values, depth, tag, shape, mixed);
        if (mixed == MixedLists::Struct) {
            spreadOver(*child, *typeIds, tag);
        }
        if (!array->children.empty()) {
            format += ",";
        }
        format += std::to_string(tag);
        child->name = net::proto::listElement(tag).arrowName;
        array->children.push_back(std::move(child));
    }
    if (mixed == MixedLists::Struct) {
        addNoValidity(*array);  // every element sets exactly one child
        return array;
    }
    array->format = std::move(format);
    // Type ids are the tags; each element's offset is its index among the elements of its type.
    auto offsets = newStorage<int32_t>(elements);
    std::array<int32_t, TYPES> next {};
    for (uint64_t i = 0; i < elements; ++i) {
        (*offsets)[i] = next[(*typeIds)[i]]++;
    }
    addBuffer(*array, typeIds);
    addBuffer(*array, std::move(offsets));
    return array;
}

// -- appending list storage ----------------------------------------------------------------------

void appendItems(ColumnarListValues& values, db::ListView list, size_t depth) {
    requireListDepth(depth + 1);
    values.level(depth + 1);
    for (const db::ListElementView& element : list) {
        appendListElement(values, element, depth + 1);
    }
}

}  // namespace

MixedLists mixedListsNamed(std::string_view name) {
    if (name == "struct") {
        return MixedLists::Struct;
    }
    if (name == "union") {
        return MixedLists::Union;
    }
    throw std::invalid_argument(
        fmt::format("Invalid mixed_lists '{}': it must be \"struct\" or \"union\"", name));
}

void ListShape::widen(const std::vector<uint8_t>& other) {
    if (tags.size() < other.size()) {
        tags.resize(other.size(), 0);
    }
    for (size_t depth = 0; depth < other.size(); ++depth) {
        tags[depth] |= other[depth];
    }
}

bool ListShape::covers(const std::vector<uint8_t>& other) const {
    for (size_t depth = 0; depth < other.size(); ++depth) {
        if ((other[depth] & ~at(depth)) != 0) {
            return false;
        }
    }
    return true;
}

void appendListElement(ColumnarListValues& values, db::ListElementView element, size_t depth) {
    const ListBufferTypeTag type = element.getTag();  // throws for an unknown tag
    const auto tag = static_cast<uint8_t>(type);
    ColumnarListLevel& level = values.level(depth);  // a deque: stays where it is
    level.noteElements(tag);
    switch (type) {
        case ListBufferTypeTag::Int64: {
            const long value = element.getValue<long>();
            level.addInt64(reinterpret_cast<const char*>(&value));
            break;
        }
        case ListBufferTypeTag::UInt64: {
            const unsigned long value = element.getValue<unsigned long>();
            level.addUInt64(reinterpret_cast<const char*>(&value));
            break;
        }
        case ListBufferTypeTag::Double: {
            const double value = element.getValue<double>();
            level.addDouble(reinterpret_cast<const char*>(&value));
            break;
        }
        case ListBufferTypeTag::Bool:
            level.addBool(element.getValue<db::CustomBool>().isTrue() ? 1 : 0);
            break;
        case ListBufferTypeTag::String: {
            const auto text = element.getValue<std::string_view>();
            char* chars = level.addString(static_cast<uint32_t>(text.size()));
            if (!text.empty()) {
                std::memcpy(chars, text.data(), text.size());
            }
            if (!common::utf8::isValid(text)) {
                level.strings.noteInvalidText(level.strings.offsets.rowCount() - 1);
            }
            break;
        }
        case ListBufferTypeTag::Embedding: {
            const auto floats = element.getValue<Embedding>();
            char* bytes = level.addEmbedding(static_cast<uint32_t>(floats.size_bytes()));
            if (!floats.empty()) {
                std::memcpy(bytes, floats.data(), floats.size_bytes());
            }
            break;
        }
        case ListBufferTypeTag::List: {
            const auto list = element.getValue<db::ListView>();
            level.addList(values.elementsAt(depth + 1), static_cast<uint32_t>(list.size));
            appendItems(values, list, depth);
            break;
        }
    }
}

void appendListRows(ColumnarListValues& values, db::ListView list, uint64_t rows) {
    ColumnarListLevel& level = values.level(0);
    for (uint64_t row = 0; row < rows; ++row) {
        level.noteElements(LIST);
        level.addList(values.elementsAt(1), static_cast<uint32_t>(list.size));
        appendItems(values, list, 0);
    }
}

std::optional<InvalidListText> firstInvalidListText(const ColumnarListValues& values) {
    std::optional<InvalidListText> first;
    for (size_t depth = 0; depth < values.levels.size(); ++depth) {
        const ColumnarListLevel& level = *values.levels[depth];
        const net::proto::ColumnarStrings& strings = level.strings;
        // The first string of this depth that is not valid UTF-8: the first one checked as it
        // arrived, or an earlier one completed by a later message.
        std::optional<uint64_t> bad = strings.invalidTextRow;
        for (const uint64_t k : strings.uncheckedTextRows) {
            if (bad && k >= *bad) {
                continue;
            }
            const uint64_t begin = offsetAt(strings.offsets, k);
            const std::string_view text(strings.chars.data() + begin,
                                        offsetAt(strings.offsets, k + 1) - begin);
            if (!common::utf8::isValid(text)) {
                bad = k;
            }
        }
        if (!bad) {
            continue;
        }
        // Up from the string to the row that holds it: each element is an item of the list
        // whose offsets range holds its position at its depth.
        uint64_t index = elementIndex(level, STRING, *bad);
        for (size_t up = depth; up > 0; --up) {
            const ColumnarListLevel& parent = *values.levels[up - 1];
            const ColumnarOffsets& ends = parent.lists;
            uint64_t lo = 0;
            uint64_t hi = ends.rowCount();  // the list holding `index` is the first ending past it
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (offsetAt(ends, mid + 1) <= index) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            index = elementIndex(parent, LIST, lo);
        }
        if (!first || index < first->row) {
            first = InvalidListText {index, depth == 0};
        }
    }
    return first;
}

uint64_t listArraysBytes(const ColumnarListValues& values, const ListShape& shape,
                         MixedLists mixed) {
    constexpr uint64_t ARRAY = 512;  // an array's own bookkeeping, generously
    uint64_t bytes = 0;
    for (size_t depth = 0; depth < shape.tags.size(); ++depth) {
        const uint8_t tags = shape.tags[depth] & net::proto::LIST_TYPE_BITS;
        const uint64_t n = values.elementsAt(depth);
        if ((shape.tags[depth] & net::proto::LARGE_STRINGS) != 0 && depth < values.levels.size()) {
            bytes += 8 * (values.levels[depth]->strings.offsets.rowCount() + 1);  // widened
        }
        const uint64_t types = static_cast<uint64_t>(__builtin_popcount(tags));
        bytes += (types + 1) * ARRAY;
        if ((tags & listTagBit(BOOL)) != 0) {
            bytes += n / 8 + 1;  // packed
        }
        if (types < 2) {
            continue;
        }
        bytes += n;  // the type of each element, when one type filled this batch's depth
        if (mixed == MixedLists::Union) {
            bytes += n * sizeof(int32_t);  // offsets
        } else {
            bytes += types * (n / 8 + 1 + 8 * (n + 1));  // each child's validity and values
        }
    }
    return bytes;
}

std::shared_ptr<Array> listValuesArray(ColumnarListValues& values, const ListShape& shape,
                                       MixedLists mixed) {
    return levelArray(values, 0, shape, mixed);
}

uint64_t listElementArrowBytes(db::ListElementView element) {
    constexpr uint64_t UNION_SLOT = sizeof(int8_t) + sizeof(int32_t);
    constexpr uint64_t OFFSET = sizeof(int32_t);
    switch (element.getTag()) {
        case ListBufferTypeTag::Int64:
        case ListBufferTypeTag::UInt64:
        case ListBufferTypeTag::Double:
        case ListBufferTypeTag::Bool: return UNION_SLOT + 8;
        case ListBufferTypeTag::String:
            return UNION_SLOT + OFFSET + element.getValue<std::string_view>().size();
        case ListBufferTypeTag::Embedding:
            return UNION_SLOT + OFFSET + element.getValue<Embedding>().size_bytes();
        case ListBufferTypeTag::List:
            return UNION_SLOT + OFFSET + listItemsArrowBytes(element.getValue<db::ListView>());
    }
    return UNION_SLOT + 8;
}

uint64_t listItemsArrowBytes(db::ListView list) {
    uint64_t bytes = 0;
    for (const db::ListElementView& element : list) {
        bytes += listElementArrowBytes(element);
    }
    return bytes;
}

bool listTextIsValid(db::ListElementView element) {
    switch (element.getTag()) {
        case ListBufferTypeTag::String:
            return common::utf8::isValid(element.getValue<std::string_view>());
        case ListBufferTypeTag::List: return listItemsTextIsValid(element.getValue<db::ListView>());
        default: return true;
    }
}

bool listItemsTextIsValid(db::ListView list) {
    for (const db::ListElementView& element : list) {
        if (!listTextIsValid(element)) {
            return false;
        }
    }
    return true;
}

}  // namespace pybindings::arrow
