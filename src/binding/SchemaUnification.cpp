/*
 * Brings the record batches of one result to a single Arrow schema. When all batches are at hand,
 * unifyColumns() looks at each column across them, picks a common layout and converts in place.
 * When the schema is already fixed by an earlier batch, fitToSchema() can only adapt the later
 * batch to it. Both accept a column by the same recursive type comparison and throw when no
 * conversion makes it match. typeOnly() keeps the type of an array without its data.
 */
#include "binding/SchemaUnification.h"

#include <fmt/format.h>

#include "binding/ArrowBuffers.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/DataframeLayout.h"

namespace pybindings::arrow {

namespace {

// Whether two arrays have the same type (formats, child names and dictionaries, all the way
// down); names at the top and metadata aside.
bool sameType(const Array& a, const Array& b) {
    // Equal child counts keep the indexing below within both arrays, and equal presence of a
    // dictionary lets the last line test only one side.
    if (a.format != b.format || a.children.size() != b.children.size() ||
        static_cast<bool>(a.dictionary) != static_cast<bool>(b.dictionary)) {
        return false;
    }
    for (size_t i = 0; i < a.children.size(); ++i) {
        if (a.children[i]->name != b.children[i]->name ||
            !sameType(*a.children[i], *b.children[i])) {
            return false;
        }
    }
    return !a.dictionary || sameType(*a.dictionary, *b.dictionary);
}

// The same array with its offsets widened to 64 bits (utf8 to large_utf8).
std::shared_ptr<Array> widenedStrings(const Array& narrow) {
    // A copy of the array's description: the validity and character buffers stay shared with
    // `narrow`, and only the offsets are replaced.
    auto wide = std::make_shared<Array>(narrow);
    const auto* offsets = static_cast<const int32_t*>(narrow.buffers[1]);
    auto widened = newStorage<int64_t>(static_cast<size_t>(narrow.length) + 1);
    // There is one more offset than rows: lengths 2, 0 and 1 have the offsets 0, 2, 2, 3.
    for (int64_t i = 0; i <= narrow.length; ++i) {
        (*widened)[static_cast<size_t>(i)] = offsets[i];
    }
    wide->format = "U";
    wide->buffers[1] = widened->data();
    wide->owners.push_back(std::move(widened));
    return wide;
}

// The same list array as a fixed_size_list of `width` items (its offsets dropped).
std::shared_ptr<Array> fixedSizeList(const Array& list, int64_t width) {
    auto fixed = std::make_shared<Array>(list);
    fixed->format = fmt::format("+w:{}", width);
    // A fixed-size list has no offsets buffer: row r starts at item r * width of the child, which
    // is kept as it is.
    fixed->buffers.resize(1);  // validity only
    return fixed;
}

}  // namespace

// Needs at least one batch, and as many columns in each batch as in the first, since the first
// one's count drives the indexing.
void unifyColumns(std::vector<std::shared_ptr<Array>>& batches, bool fixedSizeLists) {
    const size_t columnCount = batches.front()->children.size();
    for (size_t i = 0; i < columnCount; ++i) {
        bool anyLarge = false;
        std::optional<int64_t> width;
        bool uniform = true;
        for (const auto& batch : batches) {
            const Array& column = *batch->children[i];
            anyLarge = anyLarge || column.format == "U";
            if (column.format != "+l" || column.children.empty() ||
                column.children[0]->format != "f") {
                uniform = false;
            } else if (!column.anyWidth) {
                // The first width found is the one the others must equal: widths 3 and 3 leave
                // `uniform` true with width 3, while 3 and 4 clear it. A batch with `anyWidth` set
                // skips this test and takes the width of the others; if every batch has it set,
                // `width` stays empty and the column remains a plain list.
                uniform = uniform && column.uniformWidth &&
                          (!width || *width == *column.uniformWidth);
                width = width ? width : column.uniformWidth;
            }
        }
        for (auto& batch : batches) {
            std::shared_ptr<Array>& column = batch->children[i];
            // Converts every batch or none, since one large batch forces 64-bit offsets on the
            // rest.
            if (anyLarge && column->format == "u") {
                column = widenedStrings(*column);
            } else if (uniform && width && fixedSizeLists) {
                column = fixedSizeList(*column, *width);
            }
        }
        // The batches are exported as one stream of one schema, the first batch's: a column of
        // another type would be read with the wrong layout.
        for (const auto& batch : batches) {
            // Runs after the conversions, so columns they have aligned pass. They look only at the
            // column's own format: a difference between "u" and "U" inside a child or a dictionary
            // is not evened out and throws here.
            if (!sameType(*batch->children[i], *batches.front()->children[i])) {
                throw QuorixException(fmt::format(
                    "Column '{}' has Arrow type '{}' in one dataframe and '{}' in another: the "
                    "record batches of a result need one schema",
                    batches.front()->children[i]->name, batch->children[i]->format,
                    batches.front()->children[i]->format));
            }
        }
    }
}

std::shared_ptr<const Array> fitToSchema(const std::shared_ptr<const Array>& made,
                                         const Array& first) {
    if (made->children.size() != first.children.size()) {
        net::proto::throwColumnCountDiffers(made->children.size(), first.children.size());
    }
    std::shared_ptr<Array> adjusted;
    for (size_t i = 0; i < made->children.size(); ++i) {
        const Array& column = *made->children[i];
        const Array& wanted = *first.children[i];
        if (sameType(column, wanted)) {
            continue;
        }
        // Only widening is possible here. The opposite case, "U" where the schema has "u", goes on
        // to the exception.
        if (column.format == "u" && wanted.format == "U") {
            if (!adjusted) {
                // Copied at the first change only, because `made` is const; the copy has its own
                // list of children, so replacing one leaves `made` as it was. With no change the
                // caller gets `made` itself back.
                adjusted = std::make_shared<Array>(*made);
            }
            adjusted->children[i] = widenedStrings(column);
            continue;
        }
        throw QuorixException(fmt::format(
            "Column '{}' of a later dataframe has the Arrow format '{}' where the stream's "
            "schema, fixed by its first dataframe, has '{}'",
            wanted.name, column.format, wanted.format));
    }
    return adjusted ? adjusted : made;
}

namespace {

// Length, buffers and owners are left at their defaults, so the copy keeps no column data alive.
// Formats, names, children and dictionaries are all that fitToSchema() reads of its `first`, so
// such a copy can serve there.
std::shared_ptr<Array> typeOnlyCopy(const Array& array) {
    auto type = std::make_shared<Array>();
    type->format = array.format;
    type->name = array.name;
    type->metadata = array.metadata;
    type->flags = array.flags;
    type->uniformWidth = array.uniformWidth;
    type->anyWidth = array.anyWidth;
    type->children.reserve(array.children.size());
    for (const auto& child : array.children) {
        type->children.push_back(typeOnlyCopy(*child));
    }
    if (array.dictionary) {
        type->dictionary = typeOnlyCopy(*array.dictionary);
    }
    return type;
}

}  // namespace

std::shared_ptr<const Array> typeOnly(const Array& array) { return typeOnlyCopy(array); }

}  // namespace pybindings::arrow
