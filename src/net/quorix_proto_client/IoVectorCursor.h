#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace net::proto {

// Progress through a gather write or scatter read over a fixed, short list of byte ranges.
// After each partial transfer the ranges that are complete are dropped and the first
// unfinished one is moved forward, so pending() is always exactly what is still missing and
// can be handed to the next sendmsg/recvmsg as it is. Empty ranges are never pending.
template <size_t N>
class IoVectorCursor {
public:
    explicit IoVectorCursor(const std::array<iovec, N>& ranges) {
        for (const iovec& range : ranges) {
            if (range.iov_len > 0) {
                _ranges[_end++] = range;
            }
        }
    }

    bool done() const { return _first == _end; }
    iovec* pending() { return _ranges.data() + _first; }
    size_t pendingCount() const { return _end - _first; }

    // Accounts `n` transferred bytes (at most what is pending) across the pending ranges.
    void advance(size_t n) {
        while (n > 0 && !done()) {
            iovec& range = _ranges[_first];
            const size_t step = std::min(n, range.iov_len);
            range.iov_base = static_cast<char*>(range.iov_base) + step;
            range.iov_len -= step;
            n -= step;
            dropCompleted();
        }
    }

    // Copies up to `n` bytes from `src` into the pending ranges, in order; returns how many.
    size_t fillFrom(const char* src, size_t n) {
        size_t copied = 0;
        while (copied < n && !done()) {
            iovec& range = _ranges[_first];
            const size_t step = std::min(n - copied, range.iov_len);
            std::memcpy(range.iov_base, src + copied, step);
            copied += step;
            advance(step);
        }
        return copied;
    }

private:
    void dropCompleted() {
        while (!done() && _ranges[_first].iov_len == 0) {
            ++_first;
        }
    }

    std::array<iovec, N> _ranges {};  // the non-empty ranges, in order
    size_t _first {0};                // first range that still lacks bytes
    size_t _end {0};                  // number of non-empty ranges
};

}  // namespace net::proto
