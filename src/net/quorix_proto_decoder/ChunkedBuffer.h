#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace net::proto {

// An arena of T that hands out ranges which never move: each range lies wholly inside one chunk,
// and a chunk's capacity is fixed when it is created (at least CHUNK_CAPACITY elements, or
// exactly the request when that is larger), so appending never reallocates it. Views stay valid
// until clear() or destruction.
template <typename T>
class ChunkedBuffer {
public:
    static constexpr size_t CHUNK_CAPACITY = 0x40000;

    // The view of a range: std::string_view for char, std::span<const T> otherwise.
    using View = std::conditional_t<std::is_same_v<T, char>, std::string_view, std::span<const T>>;

    ChunkedBuffer() = default;
    ChunkedBuffer(const ChunkedBuffer&) = delete;
    ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

    // n new zero-filled elements; the address of the first.
    T* alloc(size_t n) {
        std::vector<T>& chunk = ensureCapacity(n);
        const size_t start = chunk.size();
        chunk.resize(start + n);
        return chunk.data() + start;
    }

    // A copy of src[0, n); its view.
    View alloc(const T* src, size_t n) {
        std::vector<T>& chunk = ensureCapacity(n);
        const size_t start = chunk.size();
        chunk.insert(chunk.end(), src, src + n);
        return getView(chunk.data() + start, n);
    }

    static View getView(T* p, size_t n) { return View(p, n); }

    // The chunk that takes the next n elements: the last chunk if it has room for them, else a
    // new chunk of max(n, CHUNK_CAPACITY) elements (the rest of the previous chunk is not used).
    std::vector<T>& ensureCapacity(size_t n) {
        if (!_chunks.empty() && _chunks.back().capacity() - _chunks.back().size() >= n) {
            return _chunks.back();
        }
        std::vector<T> chunk;
        chunk.reserve(std::max(n, CHUNK_CAPACITY));
        return _chunks.emplace_back(std::move(chunk));
    }

    // Frees every chunk; the chunk list keeps its own storage.
    void clear() { _chunks.clear(); }

    const std::vector<std::vector<T>>& getChunks() const { return _chunks; }

private:
    std::vector<std::vector<T>> _chunks;
};

}  // namespace net::proto
