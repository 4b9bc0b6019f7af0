#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/columns/ListView.h"

namespace db {

// Throws QuorixException "List value overrun: ...": element `element` (counted from 1) of a list
// of `count` needs `elementBytes` bytes (its tag and value) where `bytesLeft` of the list's
// reserved bytes are left.
[[noreturn]] void throwListValueOverrun(uint64_t element, uint64_t count, size_t elementBytes,
                                        size_t bytesLeft);

// The state of one list being filled: the list's reserved slots and value bytes, and how far
// they are written. Every write is checked against the reservation: a write that would pass the
// reserved bytes or slots raises QuorixException and writes nothing, so a list whose declared
// value bytes are too few can never corrupt the storage around it. Cursors own nothing.
struct ListWriteCursor {
    ListView list;                        // the list being written: its slots and element count
    std::byte* bytePos {nullptr};         // where the next element's bytes go
    ListElementView* viewPos {nullptr};   // the next slot to fill
    uint64_t written {0};                 // elements recorded so far
    const std::byte* byteEnd {nullptr};   // one past the list's reserved bytes

    bool isFull() const { return written == list.size; }
    // Reserved bytes not yet written.
    size_t bytesLeft() const { return static_cast<size_t>(byteEnd - bytePos); }

    // Stores `element` in the next slot and counts it.
    ListElementView recordView(const std::byte* element);

    // Copies n bytes (a tag and its value, already in storage form) to the next byte position and
    // records the element.
    ListElementView writeRaw(const void* bytes, size_t n);

    // Writes the tag and the value's 16 bytes (string, embedding or list view) and records them.
    template <typename T>
    ListElementView writeValue(ListBufferTypeTag tag, const T& value) {
        constexpr size_t elementSize = 1 + ListValueCodec<T>::VALUE_SIZE;
        checkRoom(elementSize);
        std::byte* element = bytePos;
        *element = static_cast<std::byte>(tag);
        ListValueCodec<T>::store(element + 1, value);
        bytePos += elementSize;
        return recordCheckedView(element);
    }

private:
    // Refuses (QuorixException) an element of `elementBytes` bytes that the reservation cannot
    // take, or any element once every slot is written.
    void checkRoom(size_t elementBytes) const;
    void checkSlot() const;
    ListElementView recordCheckedView(const std::byte* element);
};

}  // namespace db
