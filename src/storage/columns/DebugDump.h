#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "storage/columns/ListView.h"

// Text forms of values for the columns' debug dumps. Each function writes to the stream with the
// ordinary stream insertion.
namespace db::DebugDump {

// The text, then a newline.
void dump(std::ostream& out, std::string_view text);
void dump(std::ostream& out, const std::string& text);
void dumpString(std::ostream& out, const std::string& text);

// The value in decimal, then a newline.
void dumpImpl(std::ostream& out, unsigned long value);

// "null", then a newline.
void dumpNull(std::ostream& out);

// "[]" for an empty list, else "[", the elements separated by ", " and "]"; then a newline.
// Nested lists print inline in their brackets. The walk uses an explicit stack, never the native
// one; a list nested deeper than MAX_LIST_NESTING levels raises QuorixException.
void dump(std::ostream& out, ListView list);

// One element by its tag: integers and bools in decimal, a double truncated toward zero to an
// unsigned 64-bit integer, a string's characters, a nested list as above, an embedding as
// nothing at all. With `inList` false the text ends with a newline (except an embedding's empty
// text); with `inList` true it has none. An invalid tag raises FatalException
// "Unknown ListBufferTypeTag.".
void dump(std::ostream& out, ListElementView element, bool inList);

// A double as the debug dump prints it: truncated toward zero and reduced modulo 2^64, so that
// negative values wrap to their two's-complement pattern (-1.5 gives 2^64 - 1). NaN and the
// infinities give 0.
uint64_t truncateToUnsigned64(double value);

}  // namespace db::DebugDump
