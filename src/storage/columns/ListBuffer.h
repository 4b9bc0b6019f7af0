#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "storage/columns/ListByteBuffer.h"
#include "storage/columns/ListElementViewBuffer.h"
#include "storage/columns/ListWriteCursor.h"
#include "storage/columns/ListView.h"

namespace db {

// One value that `ListBuffer::insert` can write as a list element.
using ListValue = std::variant<long, unsigned long, double, std::string_view, CustomBool,
                               std::span<const float>, ListView>;

// The fewest and the most value bytes one list element takes (a Bool; a string, embedding or
// list view).
inline constexpr size_t SMALLEST_LIST_VALUE_BYTES = 1;
inline constexpr size_t LARGEST_LIST_VALUE_BYTES = 16;

// Throws QuorixException: `valueBytes` value bytes can hold no list of `count` elements.
[[noreturn]] void throwBadListReservation(size_t count, size_t valueBytes);

// Refuses (QuorixException) a list reservation whose value bytes no list of `count` elements can
// take: every element's value needs 1 to 16 bytes.
inline void checkListReservation(size_t count, size_t valueBytes) {
    // Fewer bytes than elements can never hold the list. More than the largest elements take
    // is harmless: reserveList sets aside only what the elements can use.
    if (valueBytes < count * SMALLEST_LIST_VALUE_BYTES) [[unlikely]] {
        throwBadListReservation(count, valueBytes);
    }
}

// Storage of list values: element bytes in one chunked buffer, the element slots of every list
// (contiguous per list) in another. Appending never moves earlier data.
template <size_t ChunkSize = 4096>
class ListBuffer {
public:
    // Reserves the room of one list of `count` elements whose values take `valueBytes` bytes in
    // storage (tags not counted) and returns the cursor that fills it.
    ListWriteCursor reserveList(size_t count, size_t valueBytes) {
        checkListReservation(count, valueBytes);
        // Slots first: a count too large for any chunk fails there, before the byte count
        // below could wrap around.
        ListElementView* slots = _views.reserveAndCommit(count);
        // A larger declared byte count than the elements could ever use costs nothing extra.
        const size_t mostUsable = count <= SIZE_MAX / LARGEST_LIST_VALUE_BYTES
                                      ? count * LARGEST_LIST_VALUE_BYTES
                                      : SIZE_MAX;
        const size_t usableValueBytes = std::min(valueBytes, mostUsable);
        const size_t bytes = count * ListByteBuffer<ChunkSize>::_tagSize + usableValueBytes;
        std::byte* first = _bytes.reserveAndCommit(bytes);
        return ListWriteCursor {ListView {slots, count}, first, slots, 0, first + bytes};
    }

    // Writes one list holding `values`, in order, and returns its view.
    ListView insert(std::span<const ListValue> values) {
        size_t room = 0;
        for (const ListValue& value : values) {
            room += 1 + std::visit([](const auto& v) { return valueSize(v); }, value);
        }
        _bytes.reserveContiguous(room);
        _views.reserveContiguous(values.size());
        const ListView list {_views.nextPtr(), values.size()};
        for (const ListValue& value : values) {
            std::visit([this](const auto& v) { writeElement(v); }, value);
        }
        return list;
    }

    void clear() {
        _bytes.clear();
        _views.clear();
    }

    const ListByteBuffer<ChunkSize>& getBytes() const { return _bytes; }
    const ListElementViewBuffer<ChunkSize>& getViews() const { return _views; }

private:
    template <typename T>
    static constexpr size_t valueSize(const T&) {
        return ListValueCodec<T>::VALUE_SIZE;
    }

    template <typename T>
    void writeElement(const T& value) {
        _views.write(_bytes.write(ListValueCodec<T>::TAG, value));
    }

    ListByteBuffer<ChunkSize> _bytes;
    ListElementViewBuffer<ChunkSize> _views;
};

}  // namespace db
