/*
 * Builds the Arrow arrays of entity and node-id lists, makes the Python lists of the former, and
 * counts the bytes both forms take. For entity lists, arrowOfRows() copies rows into three flat
 * buffers while arrowOfColumnar() moves the decoder's buffers, and both pass them to
 * entityListOf(), so the two paths give the same type. Optional element types have no Arrow form
 * here and are refused at run time, inside if constexpr branches that keep the row code from being
 * compiled for them. The FamilySelect specialisations at the end make both structs reachable
 * through FamilyOf.
 */
#pragma once

// Lists of graph entities: entity lists (entries of a node or an edge and an id; lists of
// {"type": "node" | "edge", "id": id} dicts, list<struct<type: dictionary<int8, utf8>,
// id: uint64>> in Arrow) and node-id lists (list<uint64> in Arrow; query() refuses them).
// Vectors only.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "binding/ColumnarArrays.h"
#include "binding/families/FamilyBase.h"
#include "storage/columns/EntityList.h"

namespace pybindings {

namespace arrow {

// list<struct<type: dictionary<int8, utf8>, id: uint64>> of `rows` lists and `entities`
// entities in all: the lists' offsets, the entities' types (indices into ["node", "edge"]) and
// their ids. Made from rows and from the decoder's columnar buffers alike.
template <typename Offsets, typename Types, typename Ids>
std::shared_ptr<Array> entityListOf(int64_t rows, int64_t entities,
                                    std::shared_ptr<Offsets> offsets, std::shared_ptr<Types> types,
                                    std::shared_ptr<Ids> ids) {
    // The dictionary's two strings share one character buffer: offsets 0, 4, 8 make index 0 the
    // bytes 0 to 3, "node", and index 1 the bytes 4 to 7, "edge". Whoever fills the types buffer
    // must use these indices.
    auto names = newArray("u", 2);
    // Arrow expects the validity buffer first, then offsets, then data, so in each array here
    // addNoValidity() comes before any addBuffer().
    addNoValidity(*names);
    auto nameOffsets = newStorage<int32_t>(3);
    (*nameOffsets)[0] = 0;
    (*nameOffsets)[1] = 4;
    (*nameOffsets)[2] = 8;
    auto nameChars = newStorage<char>(8);
    std::memcpy(nameChars->data(), "nodeedge", 8);
    addBuffer(*names, std::move(nameOffsets));
    addBuffer(*names, std::move(nameChars));

    auto type = newArray("c", entities);
    type->name = "type";
    // In Arrow's C data interface, flags 0 leaves out the nullable bit; the id and struct fields
    // do the same, so both building paths declare the same schema.
    type->flags = 0;
    addNoValidity(*type);
    addBuffer(*type, std::move(types));
    type->dictionary = std::move(names);

    auto id = newArray("L", entities);
    id->name = "id";
    id->flags = 0;
    addNoValidity(*id);
    addBuffer(*id, std::move(ids));

    auto entity = newArray("+s", entities);
    entity->name = "item";
    entity->flags = 0;
    addNoValidity(*entity);
    entity->children = {std::move(type), std::move(id)};

    // The outer list counts rows while its child counts entities; the offsets, rows + 1 of them,
    // tie the two together.
    auto array = newArray("+l", rows);
    addNoValidity(*array);
    addBuffer(*array, std::move(offsets));
    array->children.push_back(std::move(entity));
    return array;
}

}  // namespace arrow

namespace py {

// The keys and values an entity-list row is made of, created once per column.
struct EntityListItems {
    nb::object type = steal(PyUnicode_InternFromString("type"));
    nb::object id = steal(PyUnicode_InternFromString("id"));
    nb::object edge = steal(PyUnicode_InternFromString("edge"));
    nb::object node = steal(PyUnicode_InternFromString("node"));

    // Each entity gets its own dict, but the keys and the "node" and "edge" values are the shared
    // strings above, so only the id integer is new per entry. An empty list gives an empty Python
    // list.
    PyObject* operator()(const db::EntityList& list) const {
        return makeList(list.size(), [&](size_t i) {
                   const db::EntityListEntry& entry = list[i];
                   nb::dict item;
                   item[type] = entry.isEdge() ? edge : node;
                   item[id] = steal(PyLong_FromUnsignedLongLong(entry.id));
                   return item.release().ptr();
               })
            .release()
            .ptr();
    }
};

}  // namespace py

struct EntityListFamily : FamilyBase<EntityListFamily> {
    using PyItems = py::EntityListItems;

    // Counts the list, then a slot, a dict and an int per entity. The type strings are left out
    // because the whole column shares them.
    template <typename T>
    static uint64_t pyValueBytes(const T& value) {
        return py::PY_LIST + value.size() * (py::PY_SLOT + py::PY_ENTITY_DICT + py::PY_INT);
    }

    static constexpr uint64_t ARRAYS = 5;  // list, struct, type, id, the type's dictionary

    // One struct per entity, its type an index into the dictionary ["node", "edge"].
    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view name,
                                                     std::string_view typeName) {
        if constexpr (OptionalBase<T>::optional) {
            arrow::throwNoArrowType(name, typeName);
        } else {
            // The first pass only counts, so that the total is checked before anything is
            // allocated and each buffer is allocated once at its final size.
            size_t total = 0;
            for (size_t row = 0; row < rows.size(); ++row) {
                total += rows[row].size();
            }
            arrow::requireListItems(total, arrow::ListItems::Entities);
            const auto entities = static_cast<int64_t>(total);
            auto offsets = arrow::newStorage<int32_t>(rows.size() + 1);
            auto types = arrow::newStorage<int8_t>(total);
            auto ids = arrow::newStorage<uint64_t>(total);
            // `at` runs over all rows without restarting, and its value after a row is that row's
            // end offset. Lists of 2, 0 and 1 entities give offsets 0, 2, 2, 3: the empty list is
            // two equal offsets, not a null.
            size_t at = 0;
            (*offsets)[0] = 0;
            for (size_t row = 0; row < rows.size(); ++row) {
                for (const db::EntityListEntry& entry : rows[row]) {
                    (*types)[at] = entry.isEdge() ? 1 : 0;
                    (*ids)[at] = entry.id;
                    ++at;
                }
                (*offsets)[row + 1] = static_cast<int32_t>(at);
            }
            return arrow::entityListOf(static_cast<int64_t>(rows.size()), entities,
                                       std::move(offsets), std::move(types), std::move(ids));
        }
    }
    static std::shared_ptr<arrow::Array> arrowOfColumnar(net::proto::ColumnarColumn& column,
                                                         std::string_view, int64_t) {
        auto& lists = std::get<net::proto::ColumnarEntityLists>(column.data);
        // The list's offsets are int32_t, so a column whose offsets the decoder had to write wide
        // is refused instead of narrowed.
        if (lists.offsets.wide) {
            arrow::throwTooManyListItems(lists.ids.size(), arrow::ListItems::Entities);
        }
        // Read the count before the moves below, which take the ids away. The type bytes are used
        // as dictionary indices unchanged, one byte per entity as in arrowOfRows().
        const auto entities = static_cast<int64_t>(lists.ids.size());
        return arrow::entityListOf(
            static_cast<int64_t>(column.rows), entities,
            std::make_shared<arrow::Storage<int32_t>>(std::move(lists.offsets.offsets32)),
            std::make_shared<arrow::Storage<char>>(std::move(lists.types)),
            std::make_shared<arrow::Storage<uint64_t>>(std::move(lists.ids)));
    }

    // Nine bytes per entity, eight for the id and one for the type, plus the offsets. Lists of 2,
    // 0 and 1 entities take 4 * 4 + 3 * 9 = 43 bytes; columnar columns take none, as their buffers
    // are moved.
    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return FamilyBase::copiedVectorBytes(column, columnar);
        } else {
            return copiedVariableBytes<int32_t>(column, columnar, [](const db::EntityList& row) {
                return uint64_t {row.size()} * (sizeof(uint64_t) + sizeof(int8_t));
            });
        }
    }
};

// Defines no PyItems, so the inherited pyVector() throws for these columns; only the Arrow form
// exists.
struct NodeIdListFamily : FamilyBase<NodeIdListFamily> {
    template <typename ColumnT>
    static uint64_t pyVectorBytes(ColumnT*) {
        return 0;  // refused by the conversion
    }

    static constexpr uint64_t ARRAYS = 2;  // the list and its ids

    template <typename T, typename Rows>
    static std::shared_ptr<arrow::Array> arrowOfRows(const Rows& rows, std::string_view name,
                                                     std::string_view typeName) {
        if constexpr (OptionalBase<T>::optional) {
            arrow::throwNoArrowType(name, typeName);
        } else {
            // listArray() takes each row as an optional span, as embeddings also use it; here the
            // span is always present, so no row becomes null.
            return arrow::listArray<uint64_t>(
                rows,
                [](const NodeIdList& v) {
                    return std::optional<std::span<const db::ID<unsigned long, 0>>>(v);
                },
                "L", [](db::ID<unsigned long, 0> id) { return id.getValue(); });
        }
    }

    // Eight bytes per id plus the offsets: lists of 2 and 1 ids take 3 * 4 + 3 * 8 = 36 bytes when
    // copied from rows.
    template <typename ColumnT>
    static uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
        if constexpr (OptionalBase<typename ColumnT::Element>::optional) {
            return FamilyBase::copiedVectorBytes(column, columnar);
        } else {
            return copiedVariableBytes<int32_t>(column, columnar, [](const NodeIdList& row) {
                return uint64_t {row.size()} * sizeof(uint64_t);
            });
        }
    }
};

template <>
struct FamilySelect<Family::EntityList> {
    using type = EntityListFamily;
};
template <>
struct FamilySelect<Family::NodeIdList> {
    using type = NodeIdListFamily;
};

}  // namespace pybindings
