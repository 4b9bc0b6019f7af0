#pragma once

// The bottom of the Arrow exporter: one Arrow array with its field, owned by C++ until it is
// exported through the C data interface, and Arrow's encoding of field metadata.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/ArrowCAbi.h"

namespace pybindings::arrow {

// One Arrow array and its field: the field (format string, name, metadata, flags) and the data
// (length, null count, buffers, children, dictionary). The buffers point into memory that
// `owners` keeps alive. Never changed once a batch is complete, so exports share it.
struct Array {
    std::string format;
    std::string name;
    std::string metadata;  // Arrow's binary key/value encoding; empty for none
    int64_t flags {ARROW_FLAG_NULLABLE};
    int64_t length {0};
    int64_t nullCount {0};
    std::vector<const void*> buffers;
    std::vector<std::shared_ptr<Array>> children;
    std::shared_ptr<Array> dictionary;
    std::vector<std::shared_ptr<const void>> owners;

    // For a list<float32> of embeddings: the one length all its rows share, when they do (an
    // empty array shares any); it may then become a fixed_size_list (see UniformWidth).
    std::optional<int64_t> uniformWidth;
    bool anyWidth {false};
};

// Key/value pairs in Arrow's binary metadata encoding.
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pybindings::arrow
