/*
 * Implements the checked cursor over one received payload. setSize starts a payload at position 0,
 * and the read methods then consume it front to back, each checking the bytes left before it
 * touches them and advancing the cursor last.
 */
#include "net/quorix_proto_common/QuorixProtoInBuf.h"

#include <cstdlib>
#include <cstring>

#include "common/Assert.h"
#include "common/QuorixException.h"

namespace net::proto {

void QuorixProtoInBuf::throwReadPastEnd() {
    throw QuorixException("QuorixProtoInBuf: read past end of received data");
}

void QuorixProtoInBuf::setSize(size_t n) {
    constexpr CheckSite withinCapacity {"net/quorix_proto_common/QuorixProtoInBuf", 20};
    // Checked before either field changes; keeping _readPos <= _size <= capacity is what stops the
    // unsigned subtraction in remaining() from wrapping.
    vexAssert(n <= _data.size(), withinCapacity,
              "QuorixProtoInBuf: payload size {} exceeds capacity {}", n, _data.size());
    _size = n;
    _readPos = 0;
}

void QuorixProtoInBuf::skipPastEnd(size_t n) const {
    constexpr CheckSite withinPayload {"net/quorix_proto_common/QuorixProtoInBuf", 30};
    vexAssert(n <= remaining(), withinPayload,
              "QuorixProtoInBuf: skip of {} bytes with {} unread", n, remaining());
    std::abort();  // not reached: the assertion above fails
}

void QuorixProtoInBuf::readHeader(ProtoHeader* out) {
    ensureReadable(ProtoHeader::wireSize());
    *out = ProtoHeader::decode(current(), ProtoHeader::wireSize());
    _readPos += ProtoHeader::wireSize();
}

void QuorixProtoInBuf::readHeader(ColumnWireHeader* out) {
    // One check covers all 9 bytes, so a short payload throws with `out` and the cursor untouched.
    ensureReadable(ColumnWireHeader::wireSize());
    const char* at = current();
    out->nameLen = loadLittleEndian32(at);
    out->valueType = loadLittleEndian32(at + 4);
    out->colKind = static_cast<uint8_t>(at[8]);
    _readPos += ColumnWireHeader::wireSize();
}

void QuorixProtoInBuf::readData(void* dst, size_t n) {
    ensureReadable(n);
    // An empty read may come with a null `dst`, which memcpy does not accept even for zero bytes.
    if (n > 0) {
        std::memcpy(dst, current(), n);
        _readPos += n;
    }
}

}  // namespace net::proto
