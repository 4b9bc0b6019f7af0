/*
 * Builds the byte string Arrow reads as field metadata: an int32 pair count in native byte order,
 * then each key and value behind its own int32 length.
 */
#include "binding/ArrowArray.h"

namespace pybindings::arrow {

namespace {

void encodeInt32(std::string& out, size_t value) {
    const auto v = static_cast<int32_t>(value);
    out.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

}  // namespace

std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    // No pairs still give four zero bytes, not an empty string.
    encodeInt32(out, pairs.size());
    for (const auto& [key, value] : pairs) {
        encodeInt32(out, key.size());
        out += key;
        encodeInt32(out, value.size());
        out += value;
    }
    return out;
}

}  // namespace pybindings::arrow
