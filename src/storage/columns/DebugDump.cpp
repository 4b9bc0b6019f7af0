/*
 * Turns column values into debug text on a stream, keeping no state between calls. The two dump
 * overloads for lists and list elements share writeList and writeScalar, which never end the line,
 * so the same code serves nested and outermost values; the overloads add the newline themselves.
 * Doubles pass through truncateToUnsigned64 before printing.
 */
#include "storage/columns/DebugDump.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace db::DebugDump {

void dump(std::ostream& out, std::string_view text) { out << text << '\n'; }

void dump(std::ostream& out, const std::string& text) { out << text << '\n'; }

void dumpString(std::ostream& out, const std::string& text) { out << text << '\n'; }

void dumpImpl(std::ostream& out, unsigned long value) { out << value << '\n'; }

void dumpNull(std::ostream& out) { out << "null\n"; }

// For -3.7, trunc and fabs give 3, fmod leaves 3, and the unsigned subtraction 0 - 3 wraps to 2^64
// - 3.
uint64_t truncateToUnsigned64(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    constexpr double twoTo64 = 18446744073709551616.0;
    // Exact: the remainder of a double by a power of two is representable.
    const double magnitude = std::fmod(std::fabs(std::trunc(value)), twoTo64);
    // The cast is defined only because fmod left a value below 2^64; converting a larger double
    // would be undefined.
    const auto reduced = static_cast<uint64_t>(magnitude);
    return value < 0 ? uint64_t {0} - reduced : reduced;
}

namespace {

// Writes the inline text of a non-list element: no newline, nothing for an embedding.
void writeScalar(std::ostream& out, ListElementView element, ListBufferTypeTag tag) {
    switch (tag) {
        case ListBufferTypeTag::Int64:
        case ListBufferTypeTag::UInt64:
            // Signed elements are read as unsigned too, so a negative one prints without a minus
            // sign.
            out << element.getValue<unsigned long>();
            break;
        case ListBufferTypeTag::Double:
            out << truncateToUnsigned64(element.getValue<double>());
            break;
        case ListBufferTypeTag::Bool:
            out << static_cast<unsigned>(element.getValue<CustomBool>().getByte());
            break;
        case ListBufferTypeTag::String:
            out << element.getValue<std::string_view>();
            break;
        case ListBufferTypeTag::Embedding:
        case ListBufferTypeTag::List:
            break;
    }
}

// Writes a list inline ("[...]", no newline), walking nested lists with an explicit stack.
void writeList(std::ostream& out, ListView root) {
    struct Frame {
        ListView list;
        uint64_t next;
    };
    std::array<Frame, MAX_LIST_NESTING> stack;
    size_t depth = 0;
    stack[depth++] = Frame {root, 0};
    out << '[';
    while (depth > 0) {
        Frame& frame = stack[depth - 1];
        if (frame.next == frame.list.size) {
            out << ']';
            --depth;
            continue;
        }
        // The separator depends on position alone, so an embedding between 1 and 2 still shows as
        // "[1, , 2]".
        if (frame.next > 0) {
            out << ", ";
        }
        // The index advances before any descent, so the parent resumes after the nested list once
        // that is popped.
        const ListElementView element = frame.list[frame.next++];
        const ListBufferTypeTag tag = element.getTag();
        if (tag != ListBufferTypeTag::List) {
            writeScalar(out, element, tag);
            continue;
        }
        // The root takes one level itself. On a throw, the text written so far stays in the
        // stream.
        if (depth == MAX_LIST_NESTING) {
            throw QuorixException(fmt::format(
                "DebugDump: list value nested deeper than {} levels", MAX_LIST_NESTING));
        }
        out << '[';
        stack[depth++] = Frame {element.getValue<ListView>(), 0};
    }
}

}  // namespace

void dump(std::ostream& out, ListView list) {
    writeList(out, list);
    out << '\n';
}

void dump(std::ostream& out, ListElementView element, bool inList) {
    const ListBufferTypeTag tag = element.getTag();
    if (tag == ListBufferTypeTag::Embedding) {
        return;
    }
    if (tag == ListBufferTypeTag::List) {
        writeList(out, element.getValue<ListView>());
    } else {
        writeScalar(out, element, tag);
    }
    if (!inList) {
        out << '\n';
    }
}

}  // namespace db::DebugDump
