#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/columns/DebugDump.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"

// How the columns' dumps print one element: integers, identifiers, bools, value types, commit
// hashes and pointers as an unsigned 64-bit decimal line; a double truncated to such a line; a
// property type as its 16-bit id; texts as themselves; a null as "null"; lists through their
// list dump; embeddings, node-id lists and entity lists as nothing at all.
namespace db::ElementDump {

inline void dumpElement(std::ostream& out, long value) {
    DebugDump::dumpImpl(out, static_cast<unsigned long>(value));
}
inline void dumpElement(std::ostream& out, unsigned long value) { DebugDump::dumpImpl(out, value); }
inline void dumpElement(std::ostream& out, double value) {
    DebugDump::dumpImpl(out, DebugDump::truncateToUnsigned64(value));
}
inline void dumpElement(std::ostream& out, CustomBool value) {
    DebugDump::dumpImpl(out, value.getByte());
}
inline void dumpElement(std::ostream& out, ValueType value) {
    DebugDump::dumpImpl(out, static_cast<uint8_t>(value));
}
template <typename T, int N>
void dumpElement(std::ostream& out, ID<T, N> id) {
    DebugDump::dumpImpl(out, id.getValue());
}
template <int N>
void dumpElement(std::ostream& out, TemplateCommitHash<N> hash) {
    DebugDump::dumpImpl(out, hash.getValue());
}
template <typename T>
void dumpElement(std::ostream& out, const T* pointer) {
    DebugDump::dumpImpl(out, reinterpret_cast<uintptr_t>(pointer));
}
inline void dumpElement(std::ostream& out, PropertyType type) {
    DebugDump::dumpImpl(out, type.getID());
}
inline void dumpElement(std::ostream& out, PropertyNull) { DebugDump::dumpNull(out); }
inline void dumpElement(std::ostream& out, const std::string& text) { DebugDump::dump(out, text); }
inline void dumpElement(std::ostream& out, std::string_view text) { DebugDump::dump(out, text); }
inline void dumpElement(std::ostream&, std::span<const float>) {}
inline void dumpElement(std::ostream&, const std::vector<ID<unsigned long, 0>>&) {}
inline void dumpElement(std::ostream&, const EntityList&) {}
inline void dumpElement(std::ostream& out, ListView list) { DebugDump::dump(out, list); }
inline void dumpElement(std::ostream& out, ListElementView element) {
    DebugDump::dump(out, element, false);
}

template <typename T>
void dumpElement(std::ostream& out, const std::optional<T>& value) {
    if (value) {
        dumpElement(out, *value);
    } else {
        DebugDump::dumpNull(out);
    }
}

}  // namespace db::ElementDump
