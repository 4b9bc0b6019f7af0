/*
 * Fills the structs of the Arrow C data interface from a tree of Array nodes, without copying
 * column data. Schema and array exports walk the tree alike: each struct gets a private object
 * that shares ownership of its node and holds what the struct's pointers refer to, with children
 * and dictionary exported recursively. Calling release on the root works down the same tree and
 * drops those references.
 */
#include "binding/ArrowCExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pybindings::arrow {

namespace {

struct ExportedSchema {
    std::shared_ptr<const Array> node;
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary {nullptr};
};

// Releases what an exported ArrowSchema or ArrowArray owns: its children and its dictionary
// (those a consumer moved out are released already), then its private data.
template <typename Exported, typename Data>
void releaseExported(Exported* exported) {
    auto* data = static_cast<Data*>(exported->private_data);
    const auto releasePart = [](Exported* part) {
        if (part->release != nullptr) {
            part->release(part);
        }
        // The struct came from new in exportParts, so it is deleted even when a consumer has moved
        // its contents out.
        delete part;
    };
    for (Exported* child : data->children) {
        releasePart(child);
    }
    if (data->dictionary != nullptr) {
        releasePart(data->dictionary);
    }
    delete data;
    // A null release marks the struct as released. A root's own memory belongs to the caller, so
    // only releasePart deletes structs.
    exported->release = nullptr;
}

// Exports the children and the dictionary of `node` into new structures that `data` owns, each
// by exportPart(part, into).
template <typename Exported, typename Data, typename ExportPart>
void exportParts(const Array& node, Data& data, ExportPart exportPart) {
    // A batch of two columns, one with a dictionary, makes three new structs: two children of the
    // root and one dictionary below its column.
    for (const auto& child : node.children) {
        auto* exported = new Exported {};
        data.children.push_back(exported);
        exportPart(child, exported);
    }
    if (node.dictionary) {
        data.dictionary = new Exported {};
        exportPart(node.dictionary, data.dictionary);
    }
}

void releaseSchema(ArrowSchema* schema) { releaseExported<ArrowSchema, ExportedSchema>(schema); }

// Exports the field of `node` (format, name, metadata, flags, children, dictionary).
void exportField(const std::shared_ptr<const Array>& node, std::string format, std::string name,
                 std::string metadata, int64_t flags, ArrowSchema* out) {
    auto data = std::make_unique<ExportedSchema>();
    data->node = node;
    data->format = std::move(format);
    data->name = std::move(name);
    data->metadata = std::move(metadata);
    exportParts<ArrowSchema>(*node, *data, [](const std::shared_ptr<const Array>& part,
                                              ArrowSchema* exported) {
        exportField(part, part->format, part->name, part->metadata, part->flags, exported);
    });
    // These pointers lead into the heap object, so they outlast the unique_ptr's release, but its
    // strings and vector must not change from here on.
    out->format = data->format.c_str();
    out->name = data->name.c_str();
    out->metadata = data->metadata.empty() ? nullptr : data->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<int64_t>(data->children.size());
    out->children = data->children.empty() ? nullptr : data->children.data();
    out->dictionary = data->dictionary;
    out->release = releaseSchema;
    out->private_data = data.release();
}

struct ExportedArray {
    std::shared_ptr<const Array> node;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary {nullptr};
};

void releaseArray(ArrowArray* array) { releaseExported<ArrowArray, ExportedArray>(array); }

void exportArray(const std::shared_ptr<const Array>& node, ArrowArray* out) {
    auto data = std::make_unique<ExportedArray>();
    data->node = node;
    // Copies only the list of pointers; the memory behind them lives through `node` and its
    // owners.
    data->buffers = node->buffers;
    exportParts<ArrowArray>(*node, *data, exportArray);
    out->length = node->length;
    out->null_count = node->nullCount;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(data->buffers.size());
    out->n_children = static_cast<int64_t>(data->children.size());
    out->buffers = data->buffers.empty() ? nullptr : data->buffers.data();
    out->children = data->children.empty() ? nullptr : data->children.data();
    out->dictionary = data->dictionary;
    out->release = releaseArray;
    out->private_data = data.release();
}

}  // namespace

void exportBatchSchema(const std::shared_ptr<const Array>& batch, const std::string& metadata,
                       ArrowSchema* out) {
    // "+s" is Arrow's struct format. The root goes out unnamed, with flags 0 (not nullable),
    // whatever `batch` itself says; its children keep their own fields.
    exportField(batch, "+s", "", metadata, 0, out);
}

void exportBatch(const std::shared_ptr<const Array>& batch, ArrowArray* out) {
    exportArray(batch, out);
}

}  // namespace pybindings::arrow
