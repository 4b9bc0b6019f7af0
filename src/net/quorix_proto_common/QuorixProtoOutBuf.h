#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "net/quorix_proto_common/QuorixProtoHeaders.h"

namespace net::proto {

// Fixed-capacity staging buffer for protocol writers. Writes append at the end; whenever a
// write needs room that is not there, the flush callback is called, which must hand the
// size() bytes at data() on and then clear() the buffer.
//
// Headers and fixed-length items are never split: they flush first when they would not fit.
// Variable-length data fills the buffer to the last byte and flushes as soon as it is full.
// The capacity must be at least 9 (the largest header) and larger than every fixed-length item.
class QuorixProtoOutBuf {
public:
    explicit QuorixProtoOutBuf(size_t capacity);
    ~QuorixProtoOutBuf();

    QuorixProtoOutBuf(const QuorixProtoOutBuf&) = delete;
    QuorixProtoOutBuf& operator=(const QuorixProtoOutBuf&) = delete;

    char* data() { return _data.data(); }
    const char* data() const { return _data.data(); }
    size_t size() const { return _size; }
    size_t capacity() const { return _data.size(); }
    void clear() { _size = 0; }

    // Replaces the flush callback; an empty one is refused and the previous one kept.
    void setOnBufferFullCallBack(std::function<void()> callBack);
    // The callback until one is set: writing past the capacity is then an internal error.
    static void assertOnBufferFull();

    // Flushes once when fewer than `n` bytes are free. Writes nothing.
    void checkRemainingAndFlush(size_t n);

    void copyHeader(const ProtoHeader* h);
    void copyHeader(const ColumnWireHeader* h);
    // Copies `len` bytes, splitting them across as many flushes as needed.
    void copyVarLenData(const void* src, size_t len);
    // Copies `len` bytes in one piece; `len` must be smaller than the capacity.
    void copyFixedLenData(const void* src, size_t len);

private:
    size_t freeSpace() const { return _data.size() - _size; }
    // Calls the callback and checks that it made at least `needed` bytes free, so that a
    // callback which does not empty the buffer is caught before anything is written past
    // the capacity.
    void flush(size_t needed);
    // Makes `n` bytes free, flushing once when they are not.
    void reserve(size_t n);

    std::function<void()> _onBufferFull;
    std::vector<char> _data;
    size_t _size {0};
};

}  // namespace net::proto
