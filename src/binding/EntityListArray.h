#pragma once

// The Arrow array of an entity-list column, from its buffers: made by the row builders and by
// the columnar builders alike.

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "binding/ArrowBuffers.h"

namespace pybindings::arrow {

// list<struct<type: dictionary<int8, utf8>, id: uint64>> of `rows` lists and `entities`
// entities in all: the lists' offsets, the entities' types (indices into ["node", "edge"]) and
// their ids.
template <typename Offsets, typename Types, typename Ids>
std::shared_ptr<Array> entityListOf(int64_t rows, int64_t entities,
                                    std::shared_ptr<Offsets> offsets, std::shared_ptr<Types> types,
                                    std::shared_ptr<Ids> ids) {
    auto names = newArray("u", 2);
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

    auto array = newArray("+l", rows);
    addNoValidity(*array);
    addBuffer(*array, std::move(offsets));
    array->children.push_back(std::move(entity));
    return array;
}

}  // namespace pybindings::arrow
