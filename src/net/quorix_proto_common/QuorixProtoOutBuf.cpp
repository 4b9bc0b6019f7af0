/*
 * Stages outgoing bytes at _size and calls the flush callback when room runs out. Headers and
 * fixed-length items go through reserve, which gets the whole space first, while variable-length
 * data is cut to fit. The callback is expected to reset _size through clear(), so write positions
 * are taken only after a possible flush.
 */
#include "net/quorix_proto_common/QuorixProtoOutBuf.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/Assert.h"

namespace net::proto {

QuorixProtoOutBuf::QuorixProtoOutBuf(size_t capacity)
    : _onBufferFull(&QuorixProtoOutBuf::assertOnBufferFull), _data(capacity, '\0') {}

QuorixProtoOutBuf::~QuorixProtoOutBuf() = default;

void QuorixProtoOutBuf::setOnBufferFullCallBack(std::function<void()> callBack) {
    constexpr CheckSite callBackGiven {"net/quorix_proto_common/QuorixProtoOutBuf", 19};
    vexAssert(callBack, callBackGiven, "QuorixProtoOutBuf callback must be non-empty");
    _onBufferFull = std::move(callBack);
}

void QuorixProtoOutBuf::assertOnBufferFull() {
    constexpr CheckSite callBackConfigured {"net/quorix_proto_common/QuorixProtoOutBuf", 24};
    vexAssert(false, callBackConfigured,
              "QuorixProtoOutBuf: onBufferFull triggered but no callback was configured");
}

void QuorixProtoOutBuf::flush(size_t needed) {
    _onBufferFull();
    constexpr CheckSite flushMadeRoom {"net/quorix_proto_common/QuorixProtoOutBuf", 90};
    vexAssert(freeSpace() >= needed, flushMadeRoom,
              "QuorixProtoOutBuf: flush left {} of {} bytes free, {} needed", freeSpace(),
              _data.size(), needed);
}

void QuorixProtoOutBuf::reserve(size_t n) {
    if (freeSpace() < n) {
        flush(n);
    }
}

void QuorixProtoOutBuf::checkRemainingAndFlush(size_t n) {
    // Unlike flush, this does not check the result: the callback may leave fewer than `n` bytes
    // free.
    if (freeSpace() < n) {
        _onBufferFull();
    }
}

void QuorixProtoOutBuf::copyHeader(const ProtoHeader* h) {
    reserve(ProtoHeader::wireSize());
    // The address is computed after reserve, since a flush there moves _size back.
    encodeProtoHeader(*h, _data.data() + _size);
    _size += ProtoHeader::wireSize();
}

void QuorixProtoOutBuf::copyHeader(const ColumnWireHeader* h) {
    reserve(ColumnWireHeader::wireSize());
    char* out = _data.data() + _size;
    storeLittleEndian32(out, h->nameLen);
    storeLittleEndian32(out + 4, h->valueType);
    out[8] = static_cast<char>(h->colKind);
    _size += ColumnWireHeader::wireSize();
}

void QuorixProtoOutBuf::copyVarLenData(const void* src, size_t len) {
    const auto* from = static_cast<const char*>(src);
    while (len > 0) {
        // With capacity 16, 10 bytes staged and `len` 30, the copies are 6, 16 and 8 bytes, with a
        // flush after each of the first two.
        const size_t n = std::min(freeSpace(), len);
        if (n > 0) {
            std::memcpy(_data.data() + _size, from, n);
            _size += n;
        }
        from += n;
        len -= n;
        // Also handles a buffer already full on entry, where n is 0. One free byte is enough to
        // ask for, as the loop takes whatever room there is; with none it would never advance.
        if (_size == _data.size()) {
            flush(1);
        }
    }
}

void QuorixProtoOutBuf::copyFixedLenData(const void* src, size_t len) {
    constexpr CheckSite fitsInOneFlush {"net/quorix_proto_common/QuorixProtoOutBuf", 71};
    // The bound is strict: an item of exactly the capacity is refused, even when the buffer is
    // empty.
    vexAssert(len < _data.size(), fitsInOneFlush,
              "Sending Fixed length data that is more than buffer size");
    reserve(len);
    if (len > 0) {
        std::memcpy(_data.data() + _size, src, len);
        _size += len;
    }
}

}  // namespace net::proto
