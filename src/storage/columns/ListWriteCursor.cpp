/*
 * Fills a list's reserved slots and bytes one element at a time. The write paths check the
 * reservation first, then store bytes, then record the view, so the cursor's positions advance
 * only once a check has passed.
 */
#include "storage/columns/ListWriteCursor.h"

#include <cstring>

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace db {

void ListWriteCursor::checkSlot() const {
    // For a list of 3, written may be 0, 1 or 2 here; at 3 the message names element 4.
    if (written >= list.size) [[unlikely]] {
        throw QuorixException(fmt::format(
            "List value overrun: element {} written to a list that reserved {} elements",
            written + 1, list.size));
    }
}

void throwListValueOverrun(uint64_t element, uint64_t count, size_t elementBytes,
                           size_t bytesLeft) {
    throw QuorixException(fmt::format(
        "List value overrun: element {} of {} needs {} bytes but only {} of the list's "
        "reserved bytes are left",
        element, count, elementBytes, bytesLeft));
}

void ListWriteCursor::checkRoom(size_t elementBytes) const {
    // Slots are checked first, so a full list reports missing slots even when its bytes have run
    // out too.
    checkSlot();
    if (elementBytes > bytesLeft()) [[unlikely]] {
        throwListValueOverrun(written + 1, list.size, elementBytes, bytesLeft());
    }
}

// The caller must have run checkSlot; nothing here stops viewPos from passing the last slot.
ListElementView ListWriteCursor::recordCheckedView(const std::byte* element) {
    *viewPos = ListElementView {element};
    ++viewPos;
    ++written;
    return ListElementView {element};
}

ListElementView ListWriteCursor::recordView(const std::byte* element) {
    checkSlot();
    return recordCheckedView(element);
}

ListElementView ListWriteCursor::writeRaw(const void* bytes, size_t n) {
    checkRoom(n);
    std::byte* element = bytePos;
    std::memcpy(element, bytes, n);
    bytePos += n;
    return recordCheckedView(element);
}

}  // namespace db
