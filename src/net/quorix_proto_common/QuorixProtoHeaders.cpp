/*
 * Converts message headers between their 5 wire bytes and ProtoHeader, and frames outgoing
 * messages either by copying them into a staging buffer or by describing them as two vectors for a
 * gather write.
 */
#include "net/quorix_proto_common/QuorixProtoHeaders.h"

#include "common/Assert.h"
#include "net/quorix_proto_common/QuorixProtoOutBuf.h"

namespace net::proto {

ProtoHeader ProtoHeader::decode(const char* data, size_t len) {
    constexpr CheckSite headerComplete {"net/quorix_proto_common/QuorixProtoHeaders", 16};
    vexAssert(len >= wireSize(), headerComplete, "Not enough bytes to decode protocol header");
    // For example, the bytes 01 2C 01 00 00 decode to CHUNK_DATA with a dataLen of 300.
    return ProtoHeader {static_cast<MessageTypes>(static_cast<uint8_t>(data[0])),
                        loadLittleEndian32(data + 1)};
}

void frameMessage(MessageTypes type, std::string_view payload, QuorixProtoOutBuf* out) {
    constexpr CheckSite payloadFits {"net/quorix_proto_common/QuorixProtoHeaders", 29};
    // Must come before the narrowing cast below: a payload of 2^32 + 1 bytes would otherwise be
    // announced as 1 byte.
    vexAssert(payload.size() <= MAX_WIRE_SIZE, payloadFits,
              "Message payload exceeds maximum wire size");
    const ProtoHeader header {type, static_cast<uint32_t>(payload.size())};
    out->copyHeader(&header);
    out->copyVarLenData(payload.data(), payload.size());
}

void frameMessage(MessageTypes type, std::span<char, 5> headerBytes, QuorixProtoOutBuf* dataBuf,
                  std::span<iovec, 2> iov) {
    constexpr CheckSite stagedDataFits {"net/quorix_proto_common/QuorixProtoHeaders", 41};
    vexAssert(dataBuf->size() <= MAX_WIRE_SIZE, stagedDataFits,
              "Message data buffer exceeds maximum wire size");
    encodeProtoHeader(ProtoHeader {type, static_cast<uint32_t>(dataBuf->size())},
                      headerBytes.data());
    // Both vectors borrow their storage, so `headerBytes` and `dataBuf` must stay alive and
    // unchanged until the write is done.
    iov[0] = iovec {headerBytes.data(), headerBytes.size()};
    iov[1] = iovec {dataBuf->data(), dataBuf->size()};
}

}  // namespace net::proto
