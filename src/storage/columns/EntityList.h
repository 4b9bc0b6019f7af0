#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace db {

// One reference to a graph entity: a kind flag (0 = node, anything else = edge) and its id.
// A fresh entry, appended before its fields are read from the wire, is a node with no id.
struct EntityListEntry {
    uint8_t kind {0};
    uint64_t id {std::numeric_limits<uint64_t>::max()};

    bool isEdge() const { return kind != 0; }
    friend bool operator==(const EntityListEntry&, const EntityListEntry&) = default;
};

// An owning, ordered list of entity references in one contiguous array.
// Copies are deep; a moved-from list is left empty and owns no storage.
class EntityList {
public:
    using Entry = EntityListEntry;

    EntityList() = default;
    EntityList(const EntityList&) = default;
    EntityList& operator=(const EntityList&) = default;
    EntityList(EntityList&& other) noexcept : _entries(std::exchange(other._entries, {})) {}
    EntityList& operator=(EntityList&& other) noexcept {
        if (this != &other) {
            _entries = std::exchange(other._entries, {});
        }
        return *this;
    }
    ~EntityList() = default;

    // Appends an entry and returns it, so that its fields can be filled in place.
    Entry& append(Entry entry = {}) { return _entries.emplace_back(entry); }
    void reserve(size_t count) { _entries.reserve(count); }
    void clear() { _entries.clear(); }

    size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    size_t capacity() const { return _entries.capacity(); }

    Entry& operator[](size_t i) { return _entries[i]; }
    const Entry& operator[](size_t i) const { return _entries[i]; }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

    friend bool operator==(const EntityList&, const EntityList&) = default;

private:
    std::vector<Entry> _entries;
};

}  // namespace db
