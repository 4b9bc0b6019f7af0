#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "storage/columns/ValueTypes.h"

// List values: the element tags, the two views into list storage and the storage layout of one
// element (a tag byte followed by its value bytes, unaligned, native little-endian order).

namespace db {

// The deepest nesting of list values anywhere in the system: the outermost list is at level 1, a
// list among its elements at level 2, and so on. The decoder refuses a list at level
// MAX_LIST_NESTING + 1, and code that walks list values may rely on this bound.
inline constexpr size_t MAX_LIST_NESTING = 64;

enum class ListBufferTypeTag : uint8_t {
    Int64 = 0,
    UInt64 = 1,
    Double = 2,
    Bool = 3,
    String = 4,
    Embedding = 5,
    List = 6,
};

// Tags above this are invalid.
inline constexpr uint8_t MAX_LIST_BUFFER_TAG = 6;

struct ListView;

// One element in list storage: a pointer to its tag byte.
struct ListElementView {
    const std::byte* ptr {nullptr};

    // The raw tag byte; it may be invalid (above MAX_LIST_BUFFER_TAG).
    uint8_t getTagByte() const { return std::to_integer<uint8_t>(*ptr); }
    // The tag; throws FatalException "Unknown ListBufferTypeTag." for an invalid one.
    ListBufferTypeTag getTag() const;

    // The value after the tag, read as T (one of the list value types); no tag check.
    template <typename T>
    T getValue() const;
};

// One list: `size` consecutive element slots starting at `elements`.
struct ListView {
    const ListElementView* elements {nullptr};
    uint64_t size {0};

    const ListElementView& operator[](size_t i) const { return elements[i]; }
    const ListElementView* begin() const { return elements; }
    const ListElementView* end() const { return elements + size; }
};

// Throws FatalException "Unknown ListBufferTypeTag.".
[[noreturn]] void throwUnknownListBufferTypeTag();

// The storage form of each list value type: its tag and the bytes its value takes after the tag.
// Strings are stored as (length, pointer), embeddings and lists as (pointer, count), each field
// 64 bits, whatever the library's own layout of those types.
template <typename T>
struct ListValueCodec;

namespace list_value_detail {
template <typename T>
void storeField(std::byte*& out, T field) {
    std::memcpy(out, &field, sizeof(field));
    out += sizeof(field);
}
template <typename T>
T loadField(const std::byte*& in) {
    T field;
    std::memcpy(&field, in, sizeof(field));
    in += sizeof(field);
    return field;
}
}  // namespace list_value_detail

// Scalars are stored as their own bytes.
template <typename T>
struct ScalarListValueCodec {
    static constexpr size_t VALUE_SIZE = sizeof(T);
    static void store(std::byte* out, const T& value) { std::memcpy(out, &value, sizeof(T)); }
    static T load(const std::byte* in) {
        T value;
        std::memcpy(&value, in, sizeof(T));
        return value;
    }
};

template <>
struct ListValueCodec<long> : ScalarListValueCodec<long> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::Int64;
};
template <>
struct ListValueCodec<unsigned long> : ScalarListValueCodec<unsigned long> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::UInt64;
};
template <>
struct ListValueCodec<double> : ScalarListValueCodec<double> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::Double;
};
template <>
struct ListValueCodec<CustomBool> : ScalarListValueCodec<CustomBool> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::Bool;
};

template <>
struct ListValueCodec<std::string_view> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::String;
    static constexpr size_t VALUE_SIZE = 16;
    static void store(std::byte* out, std::string_view text) {
        list_value_detail::storeField<uint64_t>(out, text.size());
        list_value_detail::storeField<const char*>(out, text.data());
    }
    static std::string_view load(const std::byte* in) {
        const auto length = list_value_detail::loadField<uint64_t>(in);
        const auto* chars = list_value_detail::loadField<const char*>(in);
        return {chars, length};
    }
};

template <>
struct ListValueCodec<std::span<const float>> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::Embedding;
    static constexpr size_t VALUE_SIZE = 16;
    static void store(std::byte* out, std::span<const float> floats) {
        list_value_detail::storeField<const float*>(out, floats.data());
        list_value_detail::storeField<uint64_t>(out, floats.size());
    }
    static std::span<const float> load(const std::byte* in) {
        const auto* floats = list_value_detail::loadField<const float*>(in);
        const auto count = list_value_detail::loadField<uint64_t>(in);
        return {floats, count};
    }
};

template <>
struct ListValueCodec<ListView> {
    static constexpr ListBufferTypeTag TAG = ListBufferTypeTag::List;
    static constexpr size_t VALUE_SIZE = 16;
    static void store(std::byte* out, ListView list) {
        list_value_detail::storeField<const ListElementView*>(out, list.elements);
        list_value_detail::storeField<uint64_t>(out, list.size);
    }
    static ListView load(const std::byte* in) {
        const auto* elements = list_value_detail::loadField<const ListElementView*>(in);
        const auto size = list_value_detail::loadField<uint64_t>(in);
        return {elements, size};
    }
};

// Bytes that the value of a valid tag takes after the tag byte.
constexpr size_t getListValueSize(ListBufferTypeTag tag) {
    switch (tag) {
        case ListBufferTypeTag::Int64:
        case ListBufferTypeTag::UInt64:
        case ListBufferTypeTag::Double:
            return 8;
        case ListBufferTypeTag::Bool:
            return 1;
        case ListBufferTypeTag::String:
        case ListBufferTypeTag::Embedding:
        case ListBufferTypeTag::List:
            return 16;
    }
    return 0;
}

template <typename T>
T ListElementView::getValue() const {
    return ListValueCodec<T>::load(ptr + 1);
}

inline ListBufferTypeTag ListElementView::getTag() const {
    const uint8_t tag = getTagByte();
    if (tag > MAX_LIST_BUFFER_TAG) [[unlikely]] {
        throwUnknownListBufferTypeTag();
    }
    return static_cast<ListBufferTypeTag>(tag);
}

static_assert(sizeof(ListElementView) == 8);
static_assert(sizeof(ListView) == 16);

}  // namespace db
