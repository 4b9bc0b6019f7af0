/*
 * Handles a value cut by the payload's end: storage larger than a message sends it to the deferred
 * unit, anything smaller is written in place and finished by the pending copy.
 */
#include "net/quorix_proto_decoder/DecodeContext.h"

#include "net/quorix_proto_decoder/DeferredUnit.h"

namespace net::proto {

bool DecodeContext::deferIfLarge(uint64_t storage, size_t consumed, uint64_t size) {
    if (storage <= messageCapacity || size - consumed <= remaining()) {
        return false;
    }
    budget->requireRoom(storage);
    // Counts from the prefix, before the skip moves current(): a 5000-byte string with 30 bytes
    // here starts with 34 of 5004.
    deferred.beginSized(current() - consumed, consumed + remaining(), size);
    inBuf->skip(remaining());
    return true;
}

bool DecodeContext::deferListIfLarge(uint64_t storage, size_t consumed,
                                      uint64_t elements, size_t level) {
    if (storage <= messageCapacity) {
        return false;
    }
    const char* start = current() - consumed;
    const size_t available = consumed + remaining();
    ListScan scan(elements, consumed, level);
    if (scan.advance(start, available)) {
        return false;  // the whole list is here: its sizes are backed by its bytes
    }
    budget->requireRoom(storage);
    deferred.beginList(start, available, scan);
    inBuf->skip(remaining());
    return true;
}

bool DecodeContext::copyOrPend(void* dst, size_t n) {
    const size_t avail = remaining();
    if (avail >= n) {
        inBuf->readData(dst, n);
        return true;
    }
    inBuf->readData(dst, avail);
    // dst must not move until all n bytes are in; pendingDone starts at 0 if the payload was
    // already used up.
    pendingDst = dst;
    pendingSize = n;
    pendingDone = avail;
    return false;
}

}  // namespace net::proto
