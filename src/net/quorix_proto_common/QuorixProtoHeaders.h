#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace net::proto {

class QuorixProtoOutBuf;

// The largest payload length a message header can carry (the largest uint32).
inline constexpr uint32_t MAX_WIRE_SIZE = 0xFFFFFFFF;

// Type code of a protocol message, byte 0 of its header. Codes 6-255 are not message types; a
// decoded header may still carry one, so every dispatch checks isValidMessageType first.
enum class MessageTypes : uint8_t {
    CHUNK_HEADER = 0,    // column schemas of the result's dataframes
    CHUNK_DATA = 1,      // column values of the current dataframe
    CHUNK_END = 2,       // the current dataframe is complete
    END = 3,             // end of the result: the query time as a 4-byte float
    ERROR = 4,           // the query failed: status byte, then the error text
    PROTOCOL_ERROR = 5,  // the server reports a protocol error: the payload is its text
};

// Header in front of every message: the type byte, then the payload length as a little-endian
// uint32, packed into 5 bytes.
struct ProtoHeader {
    MessageTypes type;
    uint32_t dataLen;

    static constexpr size_t wireSize() { return 5; }

    // Decodes the header at `data`; `len` must cover at least the 5 header bytes. The type is
    // taken as it is, not checked.
    static ProtoHeader decode(const char* data, size_t len);

    static bool isValidMessageType(MessageTypes t) { return static_cast<uint8_t>(t) <= 5; }
};

// Per-column header of a dataframe schema message: name length, value type code and column
// kind code, packed into 9 bytes (two little-endian uint32 and one byte). The column name
// follows it on the wire.
struct ColumnWireHeader {
    uint32_t nameLen;
    uint32_t valueType;
    uint8_t colKind;

    static constexpr size_t wireSize() { return 9; }
};

// The protocol is little-endian and unaligned; these read and write one uint32 at any address.
inline uint32_t loadLittleEndian32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return uint32_t {b[0]} | uint32_t {b[1]} << 8 | uint32_t {b[2]} << 16 |
           uint32_t {b[3]} << 24;
}

inline void storeLittleEndian32(char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Encodes `header` into its 5 wire bytes at `out`.
inline void encodeProtoHeader(const ProtoHeader& header, char* out) {
    out[0] = static_cast<char>(header.type);
    storeLittleEndian32(out + 1, header.dataLen);
}

// Appends one whole message (header, then payload) to `out`, which may flush between and within
// the two writes.
void frameMessage(MessageTypes type, std::string_view payload, QuorixProtoOutBuf* out);

// Prepares a gather write of one message whose payload is everything staged in `dataBuf`: the
// encoded header goes into `headerBytes`, iov[0] points at it and iov[1] at the staged bytes.
// Sends nothing and leaves `dataBuf` as it is; the caller writes the vectors, then clears it.
void frameMessage(MessageTypes type, std::span<char, 5> headerBytes, QuorixProtoOutBuf* dataBuf,
                  std::span<iovec, 2> iov);

}  // namespace net::proto
