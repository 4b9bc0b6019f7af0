#include "binding/ArrowLists.h"

#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "binding/ArrowBuffers.h"
#include "storage/columns/ValueTypes.h"

namespace pybindings::arrow {

namespace {

using db::ListBufferTypeTag;
using Embedding = std::span<const float>;

constexpr uint8_t bitOf(ListBufferTypeTag tag) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(tag)); }

// The Arrow format and the union child name of each single type.
constexpr const char* SINGLE_FORMATS[] = {"l", "L", "g", "b", "u", "+l", "+l"};
constexpr const char* SINGLE_NAMES[] = {"int64", "uint64", "double", "bool", "string",
                                        "embedding", "list"};

void requireListDepth(size_t depth) {
    if (depth > db::MAX_LIST_NESTING) {
        throw QuorixException(
            fmt::format("List value nested deeper than {} levels", db::MAX_LIST_NESTING));
    }
}

}  // namespace

void ListShape::addElement(db::ListElementView element, size_t depth) {
    const ListBufferTypeTag tag = element.getTag();  // throws for an unknown tag
    tags |= bitOf(tag);
    if (tag == ListBufferTypeTag::List) {
        addListItems(element.getValue<db::ListView>(), depth + 1);
    }
}

void ListShape::addListItems(db::ListView list, size_t depth) {
    requireListDepth(depth);
    if (!items) {
        items = std::make_unique<ListShape>();
    }
    for (const db::ListElementView& element : list) {
        items->addElement(element, depth);
    }
}

bool ListShape::covers(db::ListElementView element) const {
    const ListBufferTypeTag tag = element.getTag();
    if ((tags & bitOf(tag)) == 0) {
        return false;
    }
    return tag != ListBufferTypeTag::List || coversListItems(element.getValue<db::ListView>());
}

bool ListShape::coversListItems(db::ListView list) const {
    if (list.size == 0) {
        return true;
    }
    if (!items) {
        return false;
    }
    for (const db::ListElementView& element : list) {
        if (!items->covers(element)) {
            return false;
        }
    }
    return true;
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

// The values of one type at one depth.
class ListArrayBuilder::Single {
public:
    Single(ListBufferTypeTag tag, const ListShape* items) : _tag(tag), _items(items) {
        _offsets.push_back(0);
    }

    int64_t length() const { return _length; }

    void append(db::ListElementView element) {
        switch (_tag) {
            case ListBufferTypeTag::Int64: _int64.push_back(element.getValue<long>()); break;
            case ListBufferTypeTag::UInt64:
                _uint64.push_back(element.getValue<unsigned long>());
                break;
            case ListBufferTypeTag::Double: _double.push_back(element.getValue<double>()); break;
            case ListBufferTypeTag::Bool:
                _bool.push_back(element.getValue<db::CustomBool>().isTrue() ? 1 : 0);
                break;
            case ListBufferTypeTag::String: {
                const auto text = element.getValue<std::string_view>();
                _chars.insert(_chars.end(), text.begin(), text.end());
                _offsets.push_back(static_cast<int64_t>(_chars.size()));
                break;
            }
            case ListBufferTypeTag::Embedding: {
                const auto floats = element.getValue<Embedding>();
                _floats.insert(_floats.end(), floats.begin(), floats.end());
                _offsets.push_back(static_cast<int64_t>(_floats.size()));
                break;
            }
            case ListBufferTypeTag::List: appendList(element.getValue<db::ListView>()); return;
        }
        ++_length;
    }

    void appendList(db::ListView list) {
        if (!_child) {
            const uint8_t tags = _items != nullptr ? _items->tags : 0;
            _child = std::make_unique<ListArrayBuilder>(
                tags, _items != nullptr ? _items->items.get() : nullptr);
        }
        for (const db::ListElementView& element : list) {
            _child->append(element);
        }
        _itemCount += list.size;
        _offsets.push_back(static_cast<int64_t>(_itemCount));
        ++_length;
    }

    std::shared_ptr<Array> finish() {
        const auto index = static_cast<size_t>(_tag);
        auto array = newArray(SINGLE_FORMATS[index], _length);
        addNoValidity(*array);  // list values hold no nulls
        switch (_tag) {
            case ListBufferTypeTag::Int64: addBuffer(*array, moved(_int64)); break;
            case ListBufferTypeTag::UInt64: addBuffer(*array, moved(_uint64)); break;
            case ListBufferTypeTag::Double: addBuffer(*array, moved(_double)); break;
            case ListBufferTypeTag::Bool:
                addBuffer(*array, packBits(_bool.data(), _bool.size()));
                break;
            case ListBufferTypeTag::String:
                if (_chars.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
                    array->format = "U";
                    addBuffer(*array, moved(_offsets));
                } else {
                    addBuffer(*array, narrowed(_offsets));
                }
                addBuffer(*array, moved(_chars));
                break;
            case ListBufferTypeTag::Embedding: {
                requireListItems(_floats.size(), ListItems::ItemsAtDepth);
                addBuffer(*array, narrowed(_offsets));
                auto floats = newArray("f", static_cast<int64_t>(_floats.size()));
                floats->name = "item";
                addNoValidity(*floats);
                addBuffer(*floats, moved(_floats));
                array->children.push_back(std::move(floats));
                break;
            }
            case ListBufferTypeTag::List: {
                requireListItems(_itemCount, ListItems::ItemsAtDepth);
                addBuffer(*array, narrowed(_offsets));
                if (!_child) {  // no list value in this batch: its items still have the type
                    _child = std::make_unique<ListArrayBuilder>(
                        _items != nullptr ? _items->tags : 0,
                        _items != nullptr ? _items->items.get() : nullptr);
                }
                std::shared_ptr<Array> items = _child->finish();
                items->name = "item";
                array->children.push_back(std::move(items));
                break;
            }
        }
        return array;
    }

private:
    template <typename T>
    static std::shared_ptr<Storage<T>> moved(Storage<T>& values) {
        return std::make_shared<Storage<T>>(std::move(values));
    }

    static std::shared_ptr<Storage<int32_t>> narrowed(const Storage<int64_t>& offsets) {
        auto narrow = newStorage<int32_t>(offsets.size());
        for (size_t i = 0; i < offsets.size(); ++i) {
            (*narrow)[i] = static_cast<int32_t>(offsets[i]);
        }
        return narrow;
    }

    ListBufferTypeTag _tag;
    const ListShape* _items;
    int64_t _length {0};
    Storage<int64_t> _int64;
    Storage<uint64_t> _uint64;
    Storage<double> _double;
    Storage<uint8_t> _bool;
    Storage<char> _chars;
    Storage<float> _floats;
    Storage<int64_t> _offsets;  // strings, embeddings and lists
    size_t _itemCount {0};      // lists
    std::unique_ptr<ListArrayBuilder> _child;
};

ListArrayBuilder::ListArrayBuilder(uint8_t tags, const ListShape* items)
    : _tags(tags), _items(items), _union((tags & (tags - 1)) != 0) {}

ListArrayBuilder::~ListArrayBuilder() = default;

std::unique_ptr<ListArrayBuilder::Single>& ListArrayBuilder::single(ListBufferTypeTag tag) {
    std::unique_ptr<Single>& slot = _singles[static_cast<size_t>(tag)];
    if (!slot) {
        slot = std::make_unique<Single>(tag, _items);
    }
    return slot;
}

void ListArrayBuilder::append(db::ListElementView element) {
    const ListBufferTypeTag tag = element.getTag();
    std::unique_ptr<Single>& target = single(tag);
    if (_union) {
        _typeIds.push_back(static_cast<int8_t>(tag));
        _offsets.push_back(static_cast<int32_t>(target->length()));
    }
    target->append(element);
    ++_length;
}

void ListArrayBuilder::appendList(db::ListView list) {
    std::unique_ptr<Single>& target = single(ListBufferTypeTag::List);
    if (_union) {
        _typeIds.push_back(static_cast<int8_t>(ListBufferTypeTag::List));
        _offsets.push_back(static_cast<int32_t>(target->length()));
    }
    target->appendList(list);
    ++_length;
}

std::shared_ptr<Array> ListArrayBuilder::finish() {
    if (_tags == 0) {
        // Only empty lists ever reached this depth: items of the null type.
        auto array = newArray("n", _length);
        array->nullCount = _length;
        return array;
    }
    if (!_union) {
        for (auto& slot : _singles) {
            if (slot) {
                return slot->finish();
            }
        }
        // The shape saw this type, but this batch has no value of it.
        for (size_t tag = 0; tag < _singles.size(); ++tag) {
            if ((_tags >> tag) & 1u) {
                return Single(static_cast<ListBufferTypeTag>(tag), _items).finish();
            }
        }
    }
    std::string format = "+ud:";
    auto array = newArray("", _length);
    for (size_t tag = 0; tag < _singles.size(); ++tag) {
        if (((_tags >> tag) & 1u) == 0) {
            continue;
        }
        if (array->children.size() > 0) {
            format += ",";
        }
        format += std::to_string(tag);
        std::shared_ptr<Array> child = _singles[tag]
                                           ? _singles[tag]->finish()
                                           : Single(static_cast<ListBufferTypeTag>(tag), _items).finish();
        child->name = SINGLE_NAMES[tag];
        array->children.push_back(std::move(child));
    }
    array->format = std::move(format);
    auto typeIds = std::make_shared<Storage<int8_t>>(_typeIds.begin(), _typeIds.end());
    auto offsets = std::make_shared<Storage<int32_t>>(_offsets.begin(), _offsets.end());
    addBuffer(*array, std::move(typeIds));
    addBuffer(*array, std::move(offsets));
    return array;
}

}  // namespace pybindings::arrow
