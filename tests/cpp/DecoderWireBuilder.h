#pragma once

// Hand-built result payloads for the decoder tests: little-endian bytes written one by one from
// the values a test chooses, together with the places where the sender may end a message inside
// the data stream. The builder knows the pieces it writes (counts, fixed-size parts, content
// bytes), so it knows the legal cut points without asking the decoder.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline void putLittleEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

inline std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u32(uint32_t v) {
    std::string out;
    putLittleEndian(out, v, 4);
    return out;
}
inline std::string u64(uint64_t v) {
    std::string out;
    putLittleEndian(out, v, 8);
    return out;
}
inline std::string f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
inline std::string f32s(const std::vector<float>& floats) {
    std::string out;
    for (float f : floats) {
        putLittleEndian(out, std::bit_cast<uint32_t>(f), 4);
    }
    return out;
}
inline std::string ids(const std::vector<uint64_t>& values) {
    std::string out;
    for (uint64_t v : values) {
        putLittleEndian(out, v, 8);
    }
    return out;
}

// A validity bitmap: ceil(rows / 64) words, bit i of word i / 64 set when row i is present.
inline std::string bitmap(const std::vector<bool>& present) {
    std::vector<uint64_t> words((present.size() + 63) / 64, 0);
    for (size_t i = 0; i < present.size(); ++i) {
        if (present[i]) {
            words[i / 64] |= uint64_t {1} << (i % 64);
        }
    }
    std::string out;
    for (uint64_t w : words) {
        putLittleEndian(out, w, 8);
    }
    return out;
}

// One column announced by a dataframe header.
struct ColumnHeader {
    uint32_t valueType;
    uint8_t colKind;
    std::string name;
};

// A header payload: column count, then per column nameLen, valueType, colKind and the name.
inline std::string headerPayload(const std::vector<ColumnHeader>& columns) {
    std::string out = u32(static_cast<uint32_t>(columns.size()));
    for (const ColumnHeader& c : columns) {
        out += u32(static_cast<uint32_t>(c.name.size()));
        out += u32(c.valueType);
        out += u8(c.colKind);
        out += c.name;
    }
    return out;
}

// A data stream and the offsets at which a message may end inside it (0 < offset < size).
class Stream {
public:
    // Bytes the decoder needs in one piece; a message may end right after them when cutAfter.
    Stream& fixed(std::string_view bytes, bool cutAfter = true) {
        _bytes.append(bytes);
        if (cutAfter) {
            _cuts.push_back(_bytes.size());
        }
        return *this;
    }
    // Content bytes (of a string, embedding, node-ID list or bitmap, or 1-byte elements): a
    // message may end after any of them.
    Stream& content(std::string_view bytes) {
        for (char c : bytes) {
            _bytes.push_back(c);
            _cuts.push_back(_bytes.size());
        }
        return *this;
    }

    const std::string& bytes() const { return _bytes; }
    size_t size() const { return _bytes.size(); }

    // The legal cut points strictly inside the stream, ascending, each once.
    std::vector<size_t> cuts() const {
        std::vector<size_t> out;
        for (size_t c : _cuts) {
            if (c > 0 && c < _bytes.size() && (out.empty() || out.back() != c)) {
                out.push_back(c);
            }
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

private:
    std::string _bytes;
    std::vector<size_t> _cuts;
};

// The stream split at the given ascending offsets into consecutive message payloads.
inline std::vector<std::string> splitAt(const std::string& stream, const std::vector<size_t>& at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t cut : at) {
        parts.push_back(stream.substr(start, cut - start));
        start = cut;
    }
    parts.push_back(stream.substr(start));
    return parts;
}

// -- list values -----------------------------------------------------------------------------

// One element of a list value as the test chooses it.
struct Item {
    uint8_t tag {0};
    uint64_t scalar {0};  // tags 0, 1, 2 (the 8 raw bytes) and 3 (the byte)
    std::string text;     // tag 4
    std::vector<float> floats;  // tag 5
    std::vector<Item> items;    // tag 6
};

inline Item int64Item(long v) { return Item {0, static_cast<uint64_t>(v), {}, {}, {}}; }
inline Item uint64Item(unsigned long v) { return Item {1, v, {}, {}, {}}; }
inline Item doubleItem(double v) { return Item {2, std::bit_cast<uint64_t>(v), {}, {}, {}}; }
inline Item boolItem(uint8_t v) { return Item {3, v, {}, {}, {}}; }
inline Item stringItem(std::string v) { return Item {4, 0, std::move(v), {}, {}}; }
inline Item embeddingItem(std::vector<float> v) { return Item {5, 0, {}, std::move(v), {}}; }
inline Item listItem(std::vector<Item> v) { return Item {6, 0, {}, {}, std::move(v)}; }

// Bytes the values of `items` take in list storage, tags not counted: 8 per Int64, UInt64 or
// Double, 1 per Bool, 16 per String, Embedding or List (the view).
inline uint32_t valueBytes(const std::vector<Item>& items) {
    uint32_t total = 0;
    for (const Item& item : items) {
        total += item.tag <= 2 ? 8 : item.tag == 3 ? 1 : 16;
    }
    return total;
}

// Writes the elements of a list body, depth first.
inline void putItems(Stream& s, const std::vector<Item>& items) {
    for (const Item& item : items) {
        switch (item.tag) {
            case 0:
            case 1:
            case 2:
                s.fixed(u8(item.tag) + u64(item.scalar));
                break;
            case 3:
                s.fixed(u8(3) + u8(static_cast<uint8_t>(item.scalar)));
                break;
            case 4:
                s.fixed(u8(4) + u32(static_cast<uint32_t>(item.text.size())));
                s.content(item.text);
                break;
            case 5:
                s.fixed(u8(5) + u32(static_cast<uint32_t>(4 * item.floats.size())));
                s.content(f32s(item.floats));
                break;
            default:
                s.fixed(u8(6) + u32(static_cast<uint32_t>(item.items.size())) +
                        u32(valueBytes(item.items)));
                putItems(s, item.items);
                break;
        }
    }
}

// `depth` lists nested in one another, the innermost holding one Int64 `leaf`.
inline Item nestedLists(size_t depth, long leaf) {
    Item item = int64Item(leaf);
    for (size_t i = 0; i < depth; ++i) {
        item = listItem({item});
    }
    return item;
}

}  // namespace wire
