#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace net::proto {

// Throws QuorixException "List value nested deeper than 64 levels" (the limit of list nesting).
[[noreturn]] void throwListTooDeep();

// Follows the encoding of list elements without decoding them, to find where a list ends: element
// by element, nested lists included. The scan works on bytes that grow at their end (the bytes
// of a list as they arrive) and continues where it stopped. It refuses what the decoder refuses
// before anything is reserved for it: an unknown tag (FatalException "Unknown
// ListBufferTypeTag.") and a list nested deeper than db::MAX_LIST_NESTING levels.
class ListScan {
public:
    ListScan() = default;
    // `elements` elements, the first of them at offset `start`, in a list at nesting `level`
    // (the outermost list is level 1).
    ListScan(uint64_t elements, size_t start, size_t level)
        : _open {elements}, _pos(start), _level(level) {}

    // Walks the whole elements of bytes[0, size) from where the scan stands; true once the list
    // is complete, position() then being its end.
    bool advance(const char* bytes, size_t size);
    size_t position() const { return _pos; }

private:
    std::vector<uint64_t> _open;  // elements still to come in every open list, innermost last
    size_t _pos {0};              // offset of the next element
    size_t _level {0};            // nesting level of the list _open[0] counts
};

// A unit of a dataframe's data stream - a length-prefixed value, a validity bitmap or a list -
// whose storage would be larger than one message can be, and whose bytes have not all arrived.
// The decoder does not allocate storage on the word of a length or a count from the wire for
// it; it collects the unit's wire bytes here as they arrive and decodes the unit once they are
// complete, from these bytes, in one piece. So storage never runs ahead of the bytes that back
// it by more than one message's worth, whatever sizes a response announces.
class DeferredUnit {
public:
    bool active() const { return _active; }

    // Starts a unit of `size` bytes (known from its length prefix) with its first `available`
    // bytes at `start`.
    void beginSized(const char* start, size_t available, uint64_t size);
    // Starts a list whose end `scan` looks for; `scan` has already walked the `available` bytes
    // at `start` and not found the end.
    void beginList(const char* start, size_t available, const ListScan& scan);

    // Takes from bytes[0, available) what belongs to the unit; returns how many bytes that is.
    size_t take(const char* bytes, size_t available);
    // All of the unit's bytes have arrived.
    bool complete() const { return _complete; }
    // The unit's bytes, from its first.
    std::string_view bytes() const { return {_bytes.data(), _bytes.size()}; }

    // Forgets the unit and frees its bytes.
    void clear();

private:
    std::vector<char> _bytes;
    uint64_t _size {0};  // the unit's size when known from a prefix; 0 for a list
    ListScan _scan;      // for a list: how far its bytes have been walked
    bool _active {false};
    bool _complete {false};
};

}  // namespace net::proto
