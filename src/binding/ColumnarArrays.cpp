#include "binding/ColumnarArrays.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "binding/ArrowBuffers.h"
#include "binding/EntityListArray.h"

namespace pybindings::arrow {

namespace {

// Hands the decoder's validity bitmap over as the array's validity (its words hold Arrow's bit
// order on this little-endian machine), or none when every row is present.
void addColumnarValidity(Array& array, net::proto::ColumnarColumn& column) {
    uint64_t nulls = 0;
    if (column.optional && column.rows > 0) {
        const uint64_t fullWords = column.rows / 64;
        uint64_t present = 0;
        for (uint64_t w = 0; w < fullWords; ++w) {
            present += static_cast<uint64_t>(__builtin_popcountll(column.validity[w]));
        }
        if (column.rows % 64 != 0) {
            const uint64_t tailMask = (uint64_t {1} << (column.rows % 64)) - 1;
            present +=
                static_cast<uint64_t>(__builtin_popcountll(column.validity[fullWords] & tailMask));
        }
        nulls = column.rows - present;
    }
    addValidityOf(array, nulls, [&] {
        return std::make_shared<std::vector<uint64_t>>(std::move(column.validity));
    });
}

}  // namespace

// The array of a column whose rows the decoder wrote columnar: its buffers are moved into the
// array, never copied.
std::shared_ptr<Array> columnarArray(net::proto::ColumnarColumn& column, Family family) {
    if (auto* lists = std::get_if<net::proto::ColumnarEntityLists>(&column.data)) {
        if (lists->offsets.wide) {
            throwTooManyListItems(lists->ids.size(), ListItems::Entities);
        }
        const auto entities = static_cast<int64_t>(lists->ids.size());
        return entityListOf(static_cast<int64_t>(column.rows), entities,
                            std::make_shared<Storage<int32_t>>(std::move(lists->offsets.offsets32)),
                            std::make_shared<Storage<char>>(std::move(lists->types)),
                            std::make_shared<Storage<uint64_t>>(std::move(lists->ids)));
    }
    if (auto* embeddings = std::get_if<net::proto::ColumnarEmbeddings>(&column.data)) {
        // list<float32> over the floats; a fixed_size_list candidate when every row has one
        // length (a null row has none).
        if (embeddings->offsets.wide) {
            throwTooManyListItems(embeddings->floatBytes.size() / sizeof(float), ListItems::Items);
        }
        auto array = newArray("+l", static_cast<int64_t>(column.rows));
        addColumnarValidity(*array, column);
        const Storage<int32_t>& offsets = embeddings->offsets.offsets32;
        UniformWidth width;
        if (array->nullCount != 0) {
            width.nullRow();
        }
        for (size_t row = 0; row < column.rows && width.uniform(); ++row) {
            width.row(offsets[row + 1] - offsets[row]);
        }
        auto child = newArray("f", offsets.back());
        child->name = "item";
        addNoValidity(*child);
        addBuffer(*array, std::make_shared<Storage<int32_t>>(std::move(embeddings->offsets.offsets32)));
        addBuffer(*child, std::make_shared<Storage<char>>(std::move(embeddings->floatBytes)));
        array->children.push_back(std::move(child));
        width.noteOn(*array);
        return array;
    }
    if (auto* strings = std::get_if<net::proto::ColumnarStrings>(&column.data)) {
        net::proto::ColumnarOffsets& offsets = strings->offsets;
        auto array = newArray(offsets.wide ? "U" : "u", static_cast<int64_t>(column.rows));
        addColumnarValidity(*array, column);
        if (offsets.wide) {
            addBuffer(*array, std::make_shared<Storage<int64_t>>(std::move(offsets.offsets64)));
        } else {
            addBuffer(*array, std::make_shared<Storage<int32_t>>(std::move(offsets.offsets32)));
        }
        addBuffer(*array, std::make_shared<Storage<char>>(std::move(strings->chars)));
        return array;
    }
    // Optional numbers, in the Arrow format of their family.
    auto& numbers = std::get<net::proto::ColumnarNumbers>(column.data);
    auto array =
        newArray(std::string(net::proto::arrowFormatOf(family)), static_cast<int64_t>(column.rows));
    addColumnarValidity(*array, column);
    addBuffer(*array, std::make_shared<Storage<uint64_t>>(std::move(numbers.values)));
    return array;
}

}  // namespace pybindings::arrow
