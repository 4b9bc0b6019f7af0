#pragma once

#include <cstddef>
#include <vector>

#include "net/quorix_proto_common/QuorixProtoHeaders.h"

namespace net::proto {

// Holds the payload of the one message being decoded. The receiver writes the payload into
// data() and calls setSize; the decoder then reads it with a cursor. Every read is checked
// against the payload's size: a read past its end is the server's fault and throws
// QuorixException. Storage is allocated once, at full capacity, and never reallocated.
class QuorixProtoInBuf {
public:
    explicit QuorixProtoInBuf(size_t capacity) : _data(capacity, '\0') {}

    QuorixProtoInBuf(const QuorixProtoInBuf&) = delete;
    QuorixProtoInBuf& operator=(const QuorixProtoInBuf&) = delete;

    // -- filling (receiver) --
    char* data() { return _data.data(); }
    size_t capacity() const { return _data.size(); }
    // Forgets the payload and rewinds the cursor; the bytes themselves stay.
    void clear() {
        _size = 0;
        _readPos = 0;
    }
    // Makes the first `n` bytes the payload; `n` is at most the capacity.
    void setSize(size_t n);

    // -- reading (decoder) --
    // Throws QuorixException when fewer than `n` unread bytes are left; consumes nothing.
    void ensureReadable(size_t n) const {
        if (n > _size - _readPos) [[unlikely]] {
            throwReadPastEnd();
        }
    }
    void readHeader(ProtoHeader* out);
    void readHeader(ColumnWireHeader* out);
    void readData(void* dst, size_t n);

    // -- in-place access (decoder) --
    size_t size() const { return _size; }
    size_t readPos() const { return _readPos; }
    size_t remaining() const { return _size - _readPos; }
    const char* current() const { return _data.data() + _readPos; }
    // Advances the cursor; callers check ensureReadable(n) first (an assertion fails past the
    // end).
    void skip(size_t n) {
        if (n > remaining()) [[unlikely]] {
            skipPastEnd(n);
        }
        _readPos += n;
    }

private:
    [[noreturn]] static void throwReadPastEnd();
    [[noreturn]] void skipPastEnd(size_t n) const;

    std::vector<char> _data;
    size_t _size {0};
    size_t _readPos {0};
};

}  // namespace net::proto
