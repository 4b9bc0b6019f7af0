#include "binding/ColumnarArrays.h"

#include <memory>
#include <utility>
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
    net::proto::ColumnarRows& rows = column.data;
    if (family == Family::EntityList) {
        if (rows.wideOffsets) {
            throwTooManyListItems(rows.values.size(), ListItems::Entities);
        }
        const auto entities = static_cast<int64_t>(rows.values.size());
        return entityListOf(static_cast<int64_t>(column.rows), entities,
                            std::make_shared<Storage<int32_t>>(std::move(rows.offsets32)),
                            std::make_shared<Storage<char>>(std::move(rows.bytes)),
                            std::make_shared<Storage<uint64_t>>(std::move(rows.values)));
    }
    if (family == Family::Embedding) {
        // list<float32> over the floats; a fixed_size_list candidate when every row has one
        // length (a null row has none).
        if (rows.wideOffsets) {
            throwTooManyListItems(rows.bytes.size() / sizeof(float), ListItems::Items);
        }
        auto array = newArray("+l", static_cast<int64_t>(column.rows));
        addColumnarValidity(*array, column);
        const Storage<int32_t>& offsets = rows.offsets32;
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
        addBuffer(*array, std::make_shared<Storage<int32_t>>(std::move(rows.offsets32)));
        addBuffer(*child, std::make_shared<Storage<char>>(std::move(rows.bytes)));
        array->children.push_back(std::move(child));
        width.noteOn(*array);
        return array;
    }
    if (family == Family::String) {
        auto array = newArray(rows.wideOffsets ? "U" : "u", static_cast<int64_t>(column.rows));
        addColumnarValidity(*array, column);
        if (rows.wideOffsets) {
            addBuffer(*array, std::make_shared<Storage<int64_t>>(std::move(rows.offsets64)));
        } else {
            addBuffer(*array, std::make_shared<Storage<int32_t>>(std::move(rows.offsets32)));
        }
        addBuffer(*array, std::make_shared<Storage<char>>(std::move(rows.bytes)));
        return array;
    }
    const char* format = family == Family::Int64 ? "l" : family == Family::UInt64 ? "L" : "g";
    auto array = newArray(format, static_cast<int64_t>(column.rows));
    addColumnarValidity(*array, column);
    addBuffer(*array, std::make_shared<Storage<uint64_t>>(std::move(rows.values)));
    return array;
}

}  // namespace pybindings::arrow
