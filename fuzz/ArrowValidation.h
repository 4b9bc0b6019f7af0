/*
 * Walks an exported stream recursively and aborts the process on the first broken rule, so a
 * normal return means that no check failed. consumeStream fetches the schema once, then hands each
 * batch to validateArray, which picks the buffer layout from the format string and calls itself
 * for children and dictionaries. Byte sums travel back up as return values and end in the volatile
 * sink. Within an array the order matters: offsets are verified before they are used to reach
 * characters or child elements.
 */
#pragma once

// Reads an exported Arrow stream the way a consumer does: every batch, every buffer byte its
// format and length say exist, the offsets checked against the children they index, every
// string and field name checked to be valid UTF-8. Under
// AddressSanitizer a buffer shorter than its array reads out of bounds; an offset that breaks
// the format's rules stops the target as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "binding/ArrowCAbi.h"

namespace fuzzing {

// Where the sums of the bytes read go, so that the reads are not optimised away.
inline volatile uint64_t arrowSink = 0;

// Never returns, so callers go on after a failed check as if the condition held. The precision
// argument bounds the print because a string_view need not end in a NUL.
[[noreturn]] inline void arrowFault(const char* what, std::string_view format) {
    std::fprintf(stderr, "Invalid exported Arrow array (%.*s): %s\n",
                 static_cast<int>(format.size()), format.data(), what);
    std::abort();
}

// Folds `bytes` bytes at `data` into a sum, so that each is read.
inline uint64_t touch(const void* data, int64_t bytes) {
    // A null pointer is accepted for zero bytes, so an empty array may omit its data buffer.
    if (bytes > 0 && data == nullptr) {
        arrowFault("a buffer with bytes is missing", "?");
    }
    uint64_t sum = 0;
    const auto* p = static_cast<const uint8_t*>(data);
    for (int64_t i = 0; i < bytes; ++i) {
        sum += p[i];
    }
    return sum;
}

// Whether bytes [at, end) are valid UTF-8, decoded from each lead byte's bit pattern and
// checked against the forms the standard excludes (longer than needed, surrogates, beyond
// U+10FFFF, cut short). Written apart from the client's validator, which it checks.
inline bool isUtf8(const uint8_t* at, const uint8_t* end) {
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0 with length 2, and 0 is below 0x80, so it is refused as longer than needed.
    static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    while (at < end) {
        const uint8_t lead = *at;
        int length;
        uint32_t point;
        if (lead < 0x80) {
            length = 1, point = lead;
        } else if ((lead >> 5) == 0x6) {
            length = 2, point = lead & 0x1Fu;
        } else if ((lead >> 4) == 0xE) {
            length = 3, point = lead & 0x0Fu;
        } else if ((lead >> 3) == 0x1E) {
            length = 4, point = lead & 0x07u;
        } else {
            // Reached by a stray continuation byte (80 to BF) and by F8 to FF, which start no
            // sequence.
            return false;
        }
        // Must come before the loop below, which reads up to length - 1 bytes past the lead.
        if (end - at < length) {
            return false;
        }
        for (int i = 1; i < length; ++i) {
            if ((at[i] >> 6) != 0x2) {
                return false;
            }
            // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 130, then 8364
            // (U+20AC), which passes as it is at least 0x800.
            point = (point << 6) | (at[i] & 0x3Fu);
        }
        if (point < SMALLEST[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        at += length;
    }
    return true;
}

// Every string of a utf8 / large_utf8 array is valid UTF-8, as Arrow requires (consumers read
// them unchecked).
template <typename Offset>
void checkStrings(const ArrowArray& array, std::string_view format) {
    const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
    const auto* chars = static_cast<const uint8_t*>(array.buffers[2]);
    for (int64_t i = 0; i < array.length; ++i) {
        // Uses the offsets unchecked, so checkOffsets must have run on this array first. Null rows
        // are not skipped: their ranges must hold valid UTF-8 too.
        if (!isUtf8(chars + offsets[i], chars + offsets[i + 1])) {
            arrowFault("a string that is not valid UTF-8", format);
        }
    }
}

// Checks the offsets buffer and returns its last entry, the number of characters or child elements
// the array refers to. Offsets 0, 3, 3 describe one value of length 3 and one empty value, and
// return 3. Starting at 0 and never decreasing puts every range within [0, result], so callers
// need only check that much data.
template <typename Offset>
int64_t checkOffsets(const ArrowArray& array, std::string_view format) {
    const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
    // One entry more than there are rows, so even an array of length 0 must supply a buffer with a
    // single offset.
    touch(offsets, static_cast<int64_t>(sizeof(Offset)) * (array.length + 1));
    if (offsets[0] != 0) {
        arrowFault("the first offset is not 0", format);
    }
    for (int64_t i = 0; i < array.length; ++i) {
        if (offsets[i + 1] < offsets[i]) {
            arrowFault("offsets decrease", format);
        }
    }
    return static_cast<int64_t>(offsets[array.length]);
}

// Declared ahead because validateChild and validateArray call each other.
inline uint64_t validateArray(const ArrowSchema& schema, const ArrowArray& array);

inline void requireChildren(const ArrowSchema& schema, const ArrowArray& array, int64_t count) {
    if (schema.n_children != count || array.n_children != count) {
        arrowFault("wrong number of children", schema.format);
    }
}

// The child may be longer than minLength; validateArray then reads it over its own full length,
// not just the part the parent uses.
inline uint64_t validateChild(const ArrowSchema& schema, const ArrowArray& array, int64_t index,
                              int64_t minLength) {
    const ArrowArray& child = *array.children[index];
    if (child.length < minLength) {
        arrowFault("a child is shorter than its parent needs", schema.format);
    }
    return validateArray(*schema.children[index], child);
}

inline uint64_t validateArray(const ArrowSchema& schema, const ArrowArray& array) {
    const std::string_view format = schema.format;
    // The checks below index every buffer from element 0, which is right only while the array's
    // offset is 0. Children and dictionaries pass through here as well, so each needs its own
    // release callback.
    if (array.release == nullptr || array.offset != 0 || array.length < 0) {
        arrowFault("released, offset or negative length", format);
    }
    if (schema.name != nullptr) {
        const auto* name = reinterpret_cast<const uint8_t*>(schema.name);
        if (!isUtf8(name, name + std::strlen(schema.name))) {
            arrowFault("a field name that is not valid UTF-8", format);
        }
    }
    uint64_t sum = 0;
    const int64_t n = array.length;
    auto validity = [&] {
        if (array.n_buffers < 1) {
            arrowFault("no validity buffer", format);
        }
        if (array.buffers[0] != nullptr) {
            // One bit per row, rounded up to whole bytes: 9 rows take 2 bytes.
            sum += touch(array.buffers[0], (n + 7) / 8);
        } else if (array.null_count != 0) {
            // A null count of -1, Arrow's mark for a count not computed, is refused here as well.
            arrowFault("nulls without a validity buffer", format);
        }
    };
    // The null layout has no buffers to read, so it leaves before any buffer or dictionary check.
    if (format == "n") {
        return 0;
    }
    if (format == "l" || format == "L" || format == "g" || format == "f" || format == "c") {
        validity();
        const int64_t width = format == "f" ? 4 : format == "c" ? 1 : 8;
        sum += touch(array.buffers[1], width * n);
    } else if (format == "b") {
        validity();
        sum += touch(array.buffers[1], (n + 7) / 8);
    } else if (format == "u" || format == "U") {
        validity();
        const int64_t chars = format == "u" ? checkOffsets<int32_t>(array, format)
                                            : checkOffsets<int64_t>(array, format);
        sum += touch(array.buffers[2], chars);
        if (format == "u") {
            checkStrings<int32_t>(array, format);
        } else {
            checkStrings<int64_t>(array, format);
        }
    } else if (format == "+l") {
        validity();
        requireChildren(schema, array, 1);
        sum += validateChild(schema, array, 0, checkOffsets<int32_t>(array, format));
    } else if (format.starts_with("+w:")) {
        validity();
        requireChildren(schema, array, 1);
        // The list size follows the three characters of the prefix. With "+w:3" and 2 rows the
        // child must hold at least 6 elements, null rows included.
        const int64_t width = std::atoll(schema.format + 3);
        sum += validateChild(schema, array, 0, width * n);
    } else if (format == "+s") {
        validity();
        // Passing the schema's own count makes this a check that the array has as many children as
        // the schema.
        requireChildren(schema, array, schema.n_children);
        for (int64_t i = 0; i < array.n_children; ++i) {
            sum += validateChild(schema, array, i, n);
        }
    } else if (format.starts_with("+ud:")) {
        // A union has no validity bitmap, so validity() is not called and buffer 0 holds the type
        // ids.
        if (array.n_buffers != 2) {
            arrowFault("a dense union has two buffers", format);
        }
        requireChildren(schema, array, schema.n_children);
        // The type ids the format lists, in child order.
        int childOfType[128];
        // Filling every byte with 0xFF makes each int -1, the mark for a type id that no child
        // has.
        std::memset(childOfType, -1, sizeof(childOfType));
        const char* ids = schema.format + 4;
        // For "+ud:5,7" this sets entry 5 to child 0 and entry 7 to child 1. atoi stops at the
        // comma, and the inner loop then moves past the digits.
        for (int child = 0; *ids != '\0'; ++child) {
            childOfType[std::atoi(ids) & 127] = child;
            while (*ids != '\0' && *ids != ',') {
                ++ids;
            }
            if (*ids == ',') {
                ++ids;
            }
        }
        const auto* types = static_cast<const int8_t*>(array.buffers[0]);
        const auto* offsets = static_cast<const int32_t*>(array.buffers[1]);
        sum += touch(types, n) + touch(offsets, 4 * n);
        for (int64_t i = 0; i < n; ++i) {
            // The mask keeps a negative type id inside the table: -1 looks up entry 127, and the
            // sign test below then refuses it.
            const int child = childOfType[types[i] & 127];
            // The test for child < 0 must precede the use of children[child], which short-circuit
            // evaluation ensures.
            if (types[i] < 0 || child < 0 || offsets[i] < 0 ||
                offsets[i] >= array.children[child]->length) {
                arrowFault("a union element points outside its child", format);
            }
        }
        for (int64_t i = 0; i < array.n_children; ++i) {
            // Called directly rather than through validateChild because children of a dense union
            // have independent lengths; the loop above has already compared each offset with its
            // child's length.
            sum += validateArray(*schema.children[i], *array.children[i]);
        }
    } else {
        arrowFault("a format the exporter does not make", format);
    }
    if ((schema.dictionary == nullptr) != (array.dictionary == nullptr)) {
        arrowFault("a dictionary in only one of schema and array", format);
    }
    if (array.dictionary != nullptr) {
        sum += validateArray(*schema.dictionary, *array.dictionary);
        const auto* indices = static_cast<const int8_t*>(array.buffers[1]);
        for (int64_t i = 0; i < n; ++i) {
            // Null rows are checked too, so their slots must also hold an index in range. With an
            // empty dictionary any row at all fails.
            if (indices[i] < 0 || indices[i] >= array.dictionary->length) {
                arrowFault("a dictionary index outside the dictionary", format);
            }
        }
    }
    return sum;
}

// Reads every batch of `stream`, then releases it.
inline void consumeStream(ArrowArrayStream* stream) {
    ArrowSchema schema {};
    if (stream->get_schema(stream, &schema) != 0) {
        arrowFault("get_schema failed", "stream");
    }
    uint64_t sum = 0;
    for (;;) {
        ArrowArray batch {};
        if (stream->get_next(stream, &batch) != 0) {
            arrowFault("get_next failed", "stream");
        }
        // A successful call that leaves release null marks the end of the stream. The batch is
        // zeroed anew on each pass, so a callback left over from the previous one cannot hide
        // that.
        if (batch.release == nullptr) {
            break;
        }
        sum += validateArray(schema, batch);
        batch.release(&batch);
    }
    // Released only after the loop, since every batch is validated against this one schema.
    schema.release(&schema);
    stream->release(stream);
    arrowSink = sum;
}

}  // namespace fuzzing
