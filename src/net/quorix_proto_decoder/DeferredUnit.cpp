/*
 * Buffers one unit whose wire bytes arrive in pieces and works out where it ends. A unit starts
 * with beginSized or beginList, grows through take until complete() is true, and is dropped by
 * clear. A sized unit ends at a known byte count, while a list ends where ListScan runs out of
 * open elements. The scan keeps only counts and an offset, so it can resume on the same bytes
 * after they have grown or moved.
 */
#include "net/quorix_proto_decoder/DeferredUnit.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "net/quorix_proto_common/ListElementGrammar.h"
#include "storage/columns/ListView.h"

namespace net::proto {

namespace {

// Copies rather than casts because the four bytes can sit at any alignment; they are read in host
// byte order.
uint32_t loadU32(const char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

void throwListTooDeep() {
    throw QuorixException(
        fmt::format("List value nested deeper than {} levels", db::MAX_LIST_NESTING));
}

// -- ListScan ------------------------------------------------------------------------------------

bool ListScan::advance(const char* bytes, size_t size) {
    while (!_open.empty()) {
        if (_open.back() == 0) {
            _open.pop_back();
            continue;
        }
        if (_pos >= size) {
            return false;
        }
        const char* element = bytes + _pos;
        const size_t left = size - _pos;
        const uint8_t tag = static_cast<uint8_t>(element[0]);
        if (tag > db::MAX_LIST_BUFFER_TAG) {
            db::throwUnknownListBufferTypeTag();
        }
        const ListElementLayout& layout = listElement(tag);
        size_t elementSize = layout.head;
        switch (layout.form) {
            case ListElementForm::Fixed:
                break;
            case ListElementForm::Content:
                if (left < layout.head) {
                    return false;
                }
                elementSize += size_t {loadU32(element + 1)};
                break;
            case ListElementForm::Nested:
                // The new list would be at level _level + _open.size(): with _level 1 and three
                // lists open, it is level 4. Checking before the push keeps the stack bounded.
                if (_level + _open.size() > db::MAX_LIST_NESTING) {
                    throwListTooDeep();
                }
                if (left < layout.head) {
                    return false;
                }
                // The nested list counts as one element of its parent, so the parent is charged
                // before the push changes back(). An empty nested list pushes 0 and is popped on
                // the next round.
                --_open.back();
                _open.push_back(loadU32(element + 1));
                _pos += layout.head;
                continue;
        }
        // A partial element leaves count and position untouched, so the next call starts again at
        // its tag.
        if (left < elementSize) {
            return false;
        }
        --_open.back();
        _pos += elementSize;
    }
    return true;
}

// -- DeferredUnit --------------------------------------------------------------------------------

void DeferredUnit::beginSized(const char* start, size_t available, uint64_t size) {
    _bytes.assign(start, start + available);
    _size = size;
    _scan = ListScan();
    _active = true;
    _complete = available >= size;
}

// The position in `scan` must be an offset from `start`, since take resumes it on the copied
// bytes.
void DeferredUnit::beginList(const char* start, size_t available, const ListScan& scan) {
    _bytes.assign(start, start + available);
    _size = 0;
    _scan = scan;
    _active = true;
    _complete = false;
}

size_t DeferredUnit::take(const char* bytes, size_t available) {
    if (_size != 0) {
        // With a size of 100, 70 bytes held and 50 offered, 30 are taken and the caller keeps 20.
        const size_t taken = std::min<uint64_t>(available, _size - _bytes.size());
        _bytes.insert(_bytes.end(), bytes, bytes + taken);
        _complete = _bytes.size() == _size;
        return taken;
    }
    // A list: everything may belong to it until the scan finds its end.
    const size_t before = _bytes.size();
    _bytes.insert(_bytes.end(), bytes, bytes + available);
    _complete = _scan.advance(_bytes.data(), _bytes.size());
    if (!_complete) {
        return available;
    }
    // Cuts off bytes past the list's end. With 10 bytes held, 20 offered and the end at 18, 18
    // stay and 8 are reported as taken.
    _bytes.resize(_scan.position());
    return _scan.position() - before;
}

void DeferredUnit::clear() {
    // Swapping with an empty vector releases the capacity, which clear() on the vector would keep.
    std::vector<char>().swap(_bytes);
    _size = 0;
    _scan = ListScan();
    _active = false;
    _complete = false;
}

}  // namespace net::proto
