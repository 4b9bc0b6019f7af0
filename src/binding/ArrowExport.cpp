/*
 * Turns result dataframes into Arrow record batches, held as trees of Array nodes, and exposes
 * them through the Arrow C structures. BatchSetBuilder::add checks a dataframe against the first
 * one, charges for its memory and builds one struct array from it. List columns are left as
 * placeholders, because their Arrow type depends on the values of the whole result. finish() fills
 * those in, brings the batches to one type per column and returns the BatchSet. StreamBatcher
 * instead runs a new builder per dataframe and holds later ones to the first one's types.
 * Conversion consumes plain numeric vectors and columnar columns, and exported structures share
 * ownership of the nodes they point into.
 */
#include "binding/ArrowExport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/QuorixException.h"
#include "common/Utf8.h"
#include "binding/ArrowBuffers.h"
#include "binding/ArrowLists.h"
#include "binding/ColumnFamilies.h"
#include "net/quorix_proto_decoder/ColumnarRows.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/ColumnConst.h"
#include "storage/columns/ColumnVector.h"
#include "storage/columns/DefaultInitAllocator.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListView.h"
#include "storage/columns/ValueTypes.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

namespace pybindings::arrow {

namespace {


// -- validity ------------------------------------------------------------------------------------

// Sets the validity buffer (the first buffer) from present(row): none at all when every row is
// present, as Arrow allows.
template <typename Present>
void addValidity(Array& array, size_t rows, Present present) {
    // When there are nulls, present is called twice per row, once to count and once to set bits,
    // so it has to give the same answer both times. Bits go least significant first: row 10 is bit
    // 2 of byte 1, and 10 rows take (10 + 7) / 8 = 2 bytes.
    size_t nulls = 0;
    for (size_t row = 0; row < rows; ++row) {
        nulls += present(row) ? 0 : 1;
    }
    array.nullCount = static_cast<int64_t>(nulls);
    if (nulls == 0) {
        // The null pointer still takes slot 0, so offsets stay in slot 1 and characters in slot 2,
        // where requireValidStrings and widenedStrings index them directly.
        array.buffers.push_back(nullptr);
        return;
    }
    auto bits = std::make_shared<Storage<uint8_t>>((rows + 7) / 8, uint8_t {0});
    for (size_t row = 0; row < rows; ++row) {
        if (present(row)) {
            (*bits)[row / 8] |= static_cast<uint8_t>(1u << (row % 8));
        }
    }
    addBuffer(array, std::move(bits));
}

// For arrays without null rows. It must come before the other addBuffer calls, since validity is
// the first buffer, and it leaves nullCount as newArray set it.
void addNoValidity(Array& array) { array.buffers.push_back(nullptr); }

// -- rows of a vector or a constant --------------------------------------------------------------

// The rows of a vector column.
template <typename Container>
struct VectorRows {
    // Held by reference, so the container has to outlive this view. The array functions read it
    // only during their call.
    const Container& values;
    size_t size() const { return values.size(); }
    const auto& operator[](size_t row) const { return values[row]; }
};

// A constant's value, once for every row.
template <typename T>
struct RepeatedRows {
    // Refers to the value kept in an OwnedConstant. Because indexing ignores the row, the same
    // code builds arrays from vectors and from constants.
    const T& value;
    size_t rows;
    size_t size() const { return rows; }
    const T& operator[](size_t) const { return value; }
};

// -- families ------------------------------------------------------------------------------------

// A fixed-width array of get(row) values.
template <typename Out, typename Rows, typename Get>
std::shared_ptr<Array> fixedArray(const char* format, const Rows& rows, Get get) {
    auto array = newArray(format, static_cast<int64_t>(rows.size()));
    addNoValidity(*array);
    auto values = newStorage<Out>(rows.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        (*values)[row] = static_cast<Out>(get(rows[row]));
    }
    addBuffer(*array, std::move(values));
    return array;
}

// An int64, uint64 or float64 vector: its element array becomes the array's data buffer, moved,
// never copied (the column is left empty).
template <typename T>
std::shared_ptr<Array> movedArray(const char* format, db::ColumnVector<T>* column) {
    // The container itself moves into shared ownership, so the allocation that held the column now
    // backs the Arrow buffer. Lengths are then taken from values, not from the column.
    auto values = std::make_shared<typename db::ColumnVector<T>::Container>(
        std::move(column->getRaw()));
    // A moved-from container is only promised to be in a valid state, so clearing it gives later
    // readers a definite size of zero. batchRows and copiedVectorBytes read the column's size and
    // therefore have to run earlier.
    column->getRaw().clear();
    auto array = newArray(format, static_cast<int64_t>(values->size()));
    addNoValidity(*array);
    addBuffer(*array, std::move(values));
    return array;
}

// A fixed-width array of optional values: the values (zero where absent) and their validity.
template <typename Out, typename Rows>
std::shared_ptr<Array> optionalFixedArray(const char* format, const Rows& rows) {
    auto array = newArray(format, static_cast<int64_t>(rows.size()));
    // The validity bits are added before the values because addBuffer appends and Arrow expects
    // validity first.
    addValidity(*array, rows.size(), [&](size_t row) { return rows[row].has_value(); });
    auto values = newStorage<Out>(rows.size());
    for (size_t row = 0; row < rows.size(); ++row) {
        (*values)[row] = rows[row] ? static_cast<Out>(*rows[row]) : Out {};
    }
    addBuffer(*array, std::move(values));
    return array;
}

// A boolean array (bit-packed) of value(row), null where it is absent.
template <typename Rows, typename Value>
std::shared_ptr<Array> boolArray(const Rows& rows, Value value) {
    // Two bitmaps are made, one for validity and one for values. Rows true, null, false give
    // validity bits 0 and 2 (byte value 5) and value bit 0 (byte value 1). A null row has 0 in
    // both.
    auto array = newArray("b", static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return value(rows[row]).has_value(); });
    // The bytes start at zero because the loop only ever sets the bits of true rows.
    auto bits = std::make_shared<Storage<uint8_t>>((rows.size() + 7) / 8, uint8_t {0});
    for (size_t row = 0; row < rows.size(); ++row) {
        const std::optional<bool> bit = value(rows[row]);
        if (bit.value_or(false)) {
            (*bits)[row / 8] |= static_cast<uint8_t>(1u << (row % 8));
        }
    }
    addBuffer(*array, std::move(bits));
    return array;
}

// A utf8 array (large_utf8 when its characters pass 2 GiB) of text(row), null where absent.
template <typename Offset, typename Rows, typename Text>
void fillStrings(Array& array, const Rows& rows, Text text, size_t characters) {
    // The caller passes the exact sum of the text sizes as characters, and the copy below relies
    // on it without a bounds check. There is one offset more than there are rows: "ab", null, "c"
    // give offsets 0, 2, 2, 3 over the characters "abc", so a null row looks empty and only the
    // validity bitmap tells them apart.
    auto offsets = newStorage<Offset>(rows.size() + 1);
    auto chars = newStorage<char>(characters);
    size_t at = 0;
    (*offsets)[0] = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        const std::optional<std::string_view> value = text(rows[row]);
        // An empty view may hold a null data pointer, which memcpy must not be given even for zero
        // bytes, so empty strings only repeat the previous offset.
        if (value && !value->empty()) {
            std::memcpy(chars->data() + at, value->data(), value->size());
            at += value->size();
        }
        (*offsets)[row + 1] = static_cast<Offset>(at);
    }
    addBuffer(array, std::move(offsets));
    addBuffer(array, std::move(chars));
}

template <typename Rows, typename Text>
std::shared_ptr<Array> stringArray(const Rows& rows, Text text) {
    // The characters are summed first because the last offset equals that sum, and so the sum
    // decides the offset width. A total of 2147483647 still fits "u", and one more makes it "U".
    // Two batches of one column can therefore differ in format, which finish() and StreamBatcher
    // reconcile.
    size_t characters = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        characters += text(rows[row]).value_or(std::string_view {}).size();
    }
    const bool large = characters > static_cast<size_t>(std::numeric_limits<int32_t>::max());
    auto array = newArray(large ? "U" : "u", static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return text(rows[row]).has_value(); });
    if (large) {
        fillStrings<int64_t>(*array, rows, text, characters);
    } else {
        fillStrings<int32_t>(*array, rows, text, characters);
    }
    return array;
}

[[noreturn]] void throwTooManyItems(size_t total) {
    throw QuorixException(fmt::format(
        "A list column holds {} items in one dataframe, more than an Arrow list can", total));
}

// A list array of items(row) (a span, or nullopt for a null row) whose child is a fixed-width
// array of `childFormat`; each item converted by `convert`.
template <typename ChildOut, typename Rows, typename Items, typename Convert>
std::shared_ptr<Array> listArray(const Rows& rows, Items items, const char* childFormat,
                                 Convert convert) {
    // Counted up front for two reasons: the child's storage is allocated at its final size, and
    // the total is the last offset, which has to fit in 32 bits. Null rows add nothing.
    size_t total = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        if (const auto span = items(rows[row])) {
            total += span->size();
        }
    }
    if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throwTooManyItems(total);
    }
    auto array = newArray("+l", static_cast<int64_t>(rows.size()));
    addValidity(*array, rows.size(), [&](size_t row) { return items(rows[row]).has_value(); });
    auto offsets = newStorage<int32_t>(rows.size() + 1);
    auto child = newArray(childFormat, static_cast<int64_t>(total));
    // sameType compares child names, so this has to match the name columnarArray gives its list
    // child.
    child->name = "item";
    addNoValidity(*child);
    auto values = newStorage<ChildOut>(total);
    size_t at = 0;
    (*offsets)[0] = 0;
    // width takes the length of the first non-null row, and uniform stays true while the other
    // rows share it. Lengths 3, 3, 3 give width 3, while 3, 2 clear uniform. With no rows at all,
    // uniform stays true and width stays empty.
    std::optional<int64_t> width;
    bool uniform = true;
    for (size_t row = 0; row < rows.size(); ++row) {
        if (const auto span = items(rows[row])) {
            for (const auto& item : *span) {
                (*values)[at++] = convert(item);
            }
            const auto length = static_cast<int64_t>(span->size());
            uniform = uniform && (!width || *width == length);
            width = width.value_or(length);
        } else {
            uniform = false;  // a null row has no length a fixed-size list could keep
        }
        (*offsets)[row + 1] = static_cast<int32_t>(at);
    }
    addBuffer(*array, std::move(offsets));
    addBuffer(*child, std::move(values));
    array->children.push_back(std::move(child));
    // Only hints are recorded here, and the array remains an ordinary list. finish() compares the
    // hints of all batches before it chooses a fixed_size_list. anyWidth marks an array without
    // rows, which agrees with whatever width the other batches have.
    if (uniform) {
        array->uniformWidth = width;
        array->anyWidth = !width.has_value();
    }
    return array;
}

[[noreturn]] void throwTooManyEntities(size_t total) {
    throw QuorixException(fmt::format(
        "An entity-list column holds {} entities in one dataframe, more than an Arrow list can",
        total));
}

// list<struct<type: dictionary<int8, utf8>, id: uint64>> of `rows` lists and `entities`
// entities in all: the lists' offsets, the entities' types (indices into ["node", "edge"]) and
// their ids.
template <typename Offsets, typename Types, typename Ids>
std::shared_ptr<Array> entityListOf(int64_t rows, int64_t entities,
                                    std::shared_ptr<Offsets> offsets, std::shared_ptr<Types> types,
                                    std::shared_ptr<Ids> ids) {
    // The dictionary is a two-row string array: offsets 0, 4, 8 over "nodeedge" make row 0 "node"
    // and row 1 "edge". The caller's types must hold one byte per entity, 0 for a node and 1 for
    // an edge. The buffer classes are template parameters because the two callers store those
    // bytes in different element types.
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

    // Arrow describes a dictionary-encoded field by the format of its indices, here "c" for int8,
    // and attaches the strings as a separate dictionary array.
    auto type = newArray("c", entities);
    type->name = "type";
    // Flags of zero declare the field non-nullable, which holds here because no validity bitmap is
    // given. The id and the struct do the same.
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

// list<struct<type: dictionary<int8, utf8>, id: uint64>>: one struct per entity, its type an
// index into the dictionary ["node", "edge"].
template <typename Rows>
std::shared_ptr<Array> entityListArray(const Rows& rows) {
    // Entities are flattened into parallel arrays. Rows [node 7], [], [edge 9, node 2] give
    // offsets 0, 1, 1, 3, types 0, 1, 0 and ids 7, 9, 2. The total is checked first because it
    // becomes the last 32-bit offset.
    size_t total = 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        total += rows[row].size();
    }
    if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throwTooManyEntities(total);
    }
    const auto entities = static_cast<int64_t>(total);
    auto offsets = newStorage<int32_t>(rows.size() + 1);
    auto types = newStorage<int8_t>(total);
    auto ids = newStorage<uint64_t>(total);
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

    return entityListOf(static_cast<int64_t>(rows.size()), entities, std::move(offsets),
                        std::move(types), std::move(ids));
}

// Arrow's null type has no buffers at all, so not even an empty validity slot is added, and the
// null count equals the length.
std::shared_ptr<Array> nullArray(size_t rows) {
    auto array = newArray("n", static_cast<int64_t>(rows));
    array->nullCount = static_cast<int64_t>(rows);
    return array;
}

// A value without a name still gets text. An unnamed value 200 becomes "Unknown(200)", and the
// cast to unsigned makes it print as a number.
std::string valueTypeText(db::ValueType type) {
    if (const auto name = db::getValueTypeName(type)) {
        return std::string(*name);
    }
    return fmt::format("Unknown({})", static_cast<unsigned>(type));
}

// -- one column ----------------------------------------------------------------------------------

template <typename T>
std::optional<std::string_view> textOf(const T& value) {
    // The returned view points into value, which has to stay alive while the view is used. Plain
    // text is always present, an optional without a value becomes nullopt, and the assertion
    // rejects other element types at compile time.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return std::string_view(value);
    } else {
        static_assert(std::is_same_v<typename OptionalBase<T>::type, std::string> ||
                      std::is_same_v<typename OptionalBase<T>::type, std::string_view>);
        return value ? std::optional<std::string_view>(std::string_view(*value)) : std::nullopt;
    }
}

template <typename T>
std::optional<Embedding> floatsOf(const T& value) {
    // Mirrors textOf for floats: a plain embedding is always present, an empty optional becomes
    // nullopt, and the result is still a view of the caller's floats.
    if constexpr (std::is_same_v<T, Embedding>) {
        return value;
    } else {
        return value ? std::optional<Embedding>(*value) : std::nullopt;
    }
}

[[noreturn]] void throwNoArrowType(std::string_view name, std::string_view typeName) {
    throw QuorixException(
        fmt::format("Column '{}' is a {}, which has no Arrow form yet", name, typeName));
}

// The array of rows of element type T (a vector's rows or a repeated constant), by family.
template <typename T, typename Rows>
std::shared_ptr<Array> arrayOfRows(const Rows& rows, std::string_view name,
                                   std::string_view typeName) {
    // The choice is made at compile time and the order of the branches matters. For the numeric
    // and boolean families the optional case is tested first, because the plain test looks at the
    // family alone and would also accept optionals. Optional ids, id lists, entity lists and value
    // type names match no branch and end in the exception.
    constexpr Family family = familyOf<T>();
    constexpr bool optional = OptionalBase<T>::optional;
    if constexpr (family == Family::Int64 && optional) {
        return optionalFixedArray<int64_t>("l", rows);
    } else if constexpr (family == Family::Int64) {
        return fixedArray<int64_t>("l", rows, [](long v) { return v; });
    } else if constexpr (family == Family::UInt64 && optional) {
        return optionalFixedArray<uint64_t>("L", rows);
    } else if constexpr (family == Family::UInt64) {
        return fixedArray<uint64_t>("L", rows, [](unsigned long v) { return v; });
    } else if constexpr (family == Family::Double && optional) {
        return optionalFixedArray<double>("g", rows);
    } else if constexpr (family == Family::Double) {
        return fixedArray<double>("g", rows, [](double v) { return v; });
    } else if constexpr (family == Family::Id && !optional) {
        return fixedArray<uint64_t>("L", rows, [](T id) { return id.getValue(); });
    } else if constexpr (family == Family::Bool && optional) {
        return boolArray(rows, [](const T& v) {
            return v ? std::optional<bool>(v->isTrue()) : std::nullopt;
        });
    } else if constexpr (family == Family::Bool) {
        return boolArray(rows, [](db::CustomBool v) { return std::optional<bool>(v.isTrue()); });
    } else if constexpr (family == Family::String) {
        return stringArray(rows, [](const T& v) { return textOf(v); });
    } else if constexpr (family == Family::ValueTypeName && !optional) {
        // valueTypeText returns a new string, and a view of it would dangle once the row was done.
        // The names are kept in this vector until stringArray has copied their characters.
        std::vector<std::string> texts;
        texts.reserve(rows.size());
        for (size_t row = 0; row < rows.size(); ++row) {
            texts.push_back(valueTypeText(rows[row]));
        }
        return stringArray(VectorRows<std::vector<std::string>> {texts},
                           [](const std::string& v) { return std::optional<std::string_view>(v); });
    } else if constexpr (family == Family::Embedding) {
        return listArray<float>(rows, [](const T& v) { return floatsOf(v); }, "f",
                                [](float v) { return v; });
    } else if constexpr (family == Family::NodeIdList && !optional) {
        return listArray<uint64_t>(
            rows,
            [](const NodeIdList& v) {
                return std::optional<std::span<const db::ID<unsigned long, 0>>>(v);
            },
            "L", [](db::ID<unsigned long, 0> id) { return id.getValue(); });
    } else if constexpr (family == Family::EntityList && !optional) {
        return entityListArray(rows);
    } else {
        throwNoArrowType(name, typeName);
    }
}

// A constant's value, owned: strings and embeddings are copied out of the client's value
// storage; list views stay views (that storage lives until the next query).
template <typename T>
struct OwnedConstant final : FirstConstant {
    using Base = typename OptionalBase<T>::type;

    // An absent optional leaves value in its default, empty state. Types other than string views
    // and embeddings are assigned as they are, so a list view still depends on storage outside
    // this object.
    explicit OwnedConstant(const T& original) {
        if constexpr (std::is_same_v<Base, std::string_view> || std::is_same_v<Base, Embedding>) {
            if constexpr (OptionalBase<T>::optional) {
                if (original) {
                    value = own(*original);
                }
            } else {
                value = own(original);
            }
        } else {
            value = original;
        }
    }

    // For string views and embeddings this points into _text or _floats of the same object. A
    // member-wise copy would therefore keep viewing the source's storage, so the object is created
    // once and reached through a shared pointer.
    T value {};

private:
    std::string_view own(std::string_view text) {
        _text.assign(text);
        return _text;
    }
    Embedding own(Embedding floats) {
        _floats.assign(floats.begin(), floats.end());
        return Embedding(_floats);
    }

    std::string _text;
    std::vector<float> _floats;
};

// The cast is unchecked: T has to be exactly the element type the constant was stored with.
template <typename T>
const T& constantValue(const FirstConstant& first) {
    return static_cast<const OwnedConstant<T>&>(first).value;
}

// The array of one column of a dataframe of `rows` rows; a constant repeats `first` (the first
// dataframe's value).
template <typename ColumnT>
std::shared_ptr<Array> arrayOfColumn(ColumnT* column, size_t rows, std::string_view name,
                                     const FirstConstant* first) {
    using T = typename ColumnT::Element;
    // Plain int64, uint64 and float64 vectors give up their storage, other vectors are copied by
    // arrayOfRows, and constants are expanded to the given row count. first is dereferenced only
    // for constants, since add() stores no entry for a vector column.
    if constexpr (IS_VECTOR_CLASS<ColumnT>) {
        if constexpr (std::is_same_v<T, long>) {
            return movedArray("l", column);
        } else if constexpr (std::is_same_v<T, unsigned long>) {
            return movedArray("L", column);
        } else if constexpr (std::is_same_v<T, double>) {
            return movedArray("g", column);
        } else {
            return arrayOfRows<T>(VectorRows<typename ColumnT::Container> {column->getRaw()}, name,
                                  ColumnT::TYPE_NAME);
        }
    } else if constexpr (familyOf<T>() == Family::Null) {
        return nullArray(rows);
    } else {
        return arrayOfRows<T>(RepeatedRows<T> {constantValue<T>(*first), rows}, name,
                              ColumnT::TYPE_NAME);
    }
}

// -- columns decoded columnar --------------------------------------------------------------------

// Hands the decoder's validity bitmap over as the array's validity (its words hold Arrow's bit
// order on this little-endian machine), or none when every row is present.
void addColumnarValidity(Array& array, net::proto::ColumnarColumn& column) {
    // Nulls are found as rows minus set bits. For 70 rows there is one full word, and the
    // remaining 6 rows use the mask (1 << 6) - 1 = 63, so bits beyond the last row cannot affect
    // the count.
    uint64_t nulls = 0;
    if (column.optional && column.rows > 0) {
        const uint64_t fullWords = column.rows / 64;
        uint64_t present = 0;
        for (uint64_t w = 0; w < fullWords; ++w) {
            present += static_cast<uint64_t>(__builtin_popcountll(column.validity[w]));
        }
        // When rows is a multiple of 64 there is no partial word, and reading validity[fullWords]
        // would go one word past those that hold rows.
        if (column.rows % 64 != 0) {
            const uint64_t tailMask = (uint64_t {1} << (column.rows % 64)) - 1;
            present +=
                static_cast<uint64_t>(__builtin_popcountll(column.validity[fullWords] & tailMask));
        }
        nulls = column.rows - present;
    }
    array.nullCount = static_cast<int64_t>(nulls);
    if (nulls == 0) {
        addNoValidity(array);
        return;
    }
    // The bitmap is moved out of the column, so this can run only once for a column.
    addBuffer(array, std::make_shared<std::vector<uint64_t>>(std::move(column.validity)));
}

// The array of a column whose rows the decoder wrote columnar: its buffers are moved into the
// array, never copied.
std::shared_ptr<Array> columnarArray(net::proto::ColumnarColumn& column, Family family) {
    net::proto::ColumnarRows& rows = column.data;
    if (family == Family::EntityList) {
        if (rows.wideOffsets) {
            throwTooManyEntities(rows.values.size());
        }
        // The count is taken before the call because values is moved in the same argument list,
        // and C++ does not fix the order in which arguments are evaluated.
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
            // The bytes hold 4-byte floats, so 4000 bytes are reported as 1000 items.
            throwTooManyItems(rows.bytes.size() / sizeof(float));
        }
        auto array = newArray("+l", static_cast<int64_t>(column.rows));
        addColumnarValidity(*array, column);
        const Storage<int32_t>& offsets = rows.offsets32;
        std::optional<int64_t> width;
        // Relies on addColumnarValidity having set nullCount just above.
        bool uniform = array->nullCount == 0;
        if (uniform && column.rows > 0) {
            // Row lengths are differences of neighbouring offsets. Offsets 0, 3, 6, 9 give width 3
            // throughout, while 0, 3, 5 fail at the second row, where 5 - 3 = 2, and the loop
            // stops. A column without rows keeps an empty width and becomes anyWidth below.
            width = offsets[1] - offsets[0];
            for (size_t row = 1; row < column.rows && uniform; ++row) {
                uniform = offsets[row + 1] - offsets[row] == *width;
            }
        }
        // offsets refers to the vector that is moved away a few lines below, so the last offset,
        // which is the number of floats, has to be read now. It also means that the decoder must
        // supply at least one offset, even for zero rows.
        auto child = newArray("f", offsets.back());
        child->name = "item";
        addNoValidity(*child);
        addBuffer(*array, std::make_shared<Storage<int32_t>>(std::move(rows.offsets32)));
        addBuffer(*child, std::make_shared<Storage<char>>(std::move(rows.bytes)));
        array->children.push_back(std::move(child));
        if (uniform) {
            array->uniformWidth = width;
            array->anyWidth = !width.has_value();
        }
        return array;
    }
    // The text is not checked here. add() calls requireValidColumnarStrings on the finished array.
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
    // Only the three number families are left, because add() passes no others. All of them arrive
    // as 64-bit words, and the format alone tells a consumer whether to read those words as int64,
    // uint64 or float64.
    const char* format = family == Family::Int64 ? "l" : family == Family::UInt64 ? "L" : "g";
    auto array = newArray(format, static_cast<int64_t>(column.rows));
    addColumnarValidity(*array, column);
    addBuffer(*array, std::make_shared<Storage<uint64_t>>(std::move(rows.values)));
    return array;
}

// Calls visit(column as its class) for the vector or constant class of `column`.
template <typename Visit>
void visitColumn(db::Column* column, Visit&& visit) {
    // The visitor is compiled for each column class the dispatch can hand it, which is why the
    // visitors passed in select their code with if constexpr. A class the dispatch does not handle
    // ends in the exception.
    if (!visitColumnClass(column, visit)) {
        throw QuorixException(
            fmt::format("A result column is a {}, which has no Arrow form", column->getTypeName()));
    }
}

// The rows of a batch: those of its vector columns (which must agree), else one row when a
// constant holds its value, else none.
size_t batchRows(const db::Dataframe& dataframe, const std::vector<ColumnInfo>& columns,
                 const std::vector<std::optional<net::proto::ColumnarColumn>>& columnar) {
    // Vector columns fix the length and constants adapt to it. A 5-row vector beside a constant
    // gives 5 rows, a filled constant alone gives 1, and a constant of size 0 gives none. columnar
    // must have one entry per column, since it is indexed alongside them.
    std::optional<size_t> vectorRows;
    bool constantSet = false;
    for (size_t i = 0; i < dataframe.size(); ++i) {
        const db::Column* column = dataframe.getColumns()[i]->getColumn();
        if (column->getContainerKind() != db::ContainerKind::Vector) {
            constantSet = constantSet || column->size() > 0;
            continue;
        }
        // The rows of a column decoded columnar sit in the decoder's buffers, so their count comes
        // from there and not from the column object.
        const size_t rows = columnar[i] ? columnar[i]->rows : column->size();
        if (vectorRows && *vectorRows != rows) {
            throw QuorixException(fmt::format(
                "Column '{}' of a result dataframe has {} rows where the columns before it have "
                "{}: a record batch needs columns of one length",
                columns[i].name, rows, *vectorRows));
        }
        vectorRows = rows;
    }
    return vectorRows.value_or(constantSet ? 1 : 0);
}

// An unnamed column is called after its tag: tag 3 becomes "$3".
std::string columnName(const db::NamedColumn* named) {
    const std::string_view name = named->getName();
    return name.empty() ? fmt::format("${}", named->getTag().getValue()) : std::string(name);
}

// -- text ----------------------------------------------------------------------------------------

// Arrow's utf8 arrays must hold valid UTF-8: consumers read them without checking (polars and
// DuckDB fail or worse on anything else), so text that is not is refused where it enters.

[[noreturn]] void throwInvalidString(std::string_view column, int64_t row) {
    throw QuorixException(
        fmt::format("Column '{}' holds a string that is not valid UTF-8 (row {})",
                    common::utf8::printable(column), row),
        ErrorKind::InvalidText);
}

[[noreturn]] void throwInvalidListString(std::string_view column, int64_t row) {
    throw QuorixException(
        fmt::format("Column '{}' holds a list value with a string that is not valid UTF-8 "
                    "(row {})",
                    common::utf8::printable(column), row),
        ErrorKind::InvalidText);
}

// A column name becomes an Arrow field name, a C string of UTF-8.
void requireValidColumnName(std::string_view name) {
    if (!common::utf8::isValid(name)) {
        throw QuorixException(fmt::format("Column name '{}' is not valid UTF-8",
                                          common::utf8::printable(name)),
                              ErrorKind::InvalidText);
    }
    // exportField hands the name over as a C string, so a reader would take everything after the
    // first NUL as absent and could confuse two different names.
    if (name.find('\0') != std::string_view::npos) {
        throw protocolError(fmt::format(
            "Column name '{}' holds a NUL byte, which an Arrow field name cannot hold",
            common::utf8::printable(name)));
    }
}

// Every string of a utf8 or large_utf8 array; rows are numbered from `firstRow`.
void requireValidStrings(const Array& array, std::string_view column, int64_t firstRow) {
    // Works on the finished array, so it expects the three-buffer string layout. The reported row
    // counts from the start of the result: with firstRow 100, a bad string at index 5 is reported
    // as row 105.
    const auto rows = static_cast<size_t>(array.length);
    const auto* chars = static_cast<const char*>(array.buffers[2]);
    const std::optional<size_t> bad =
        array.format == "u"
            ? common::utf8::firstInvalidString(chars, static_cast<const int32_t*>(array.buffers[1]),
                                               rows)
            : common::utf8::firstInvalidString(chars, static_cast<const int64_t*>(array.buffers[1]),
                                               rows);
    if (bad) {
        throwInvalidString(column, firstRow + static_cast<int64_t>(*bad));
    }
}

// The strings of a column decoded columnar, whose text the decoder checked as it wrote it: its
// verdict, and the rows it left unchecked (values completed by a later message), checked here.
void requireValidColumnarStrings(const Array& array, std::optional<uint64_t> invalidRow,
                                 const std::vector<uint64_t>& uncheckedRows,
                                 std::string_view column, int64_t firstRow) {
    const auto* chars = static_cast<const char*>(array.buffers[2]);
    const auto stringAt = [&](uint64_t row) {
        if (array.format == "u") {
            const auto* offsets = static_cast<const int32_t*>(array.buffers[1]);
            return std::string_view(chars + offsets[row],
                                    static_cast<size_t>(offsets[row + 1] - offsets[row]));
        }
        const auto* offsets = static_cast<const int64_t*>(array.buffers[1]);
        return std::string_view(chars + offsets[row],
                                static_cast<size_t>(offsets[row + 1] - offsets[row]));
    };
    // The lowest bad row wins, whatever order the unchecked rows are in. If the decoder reported
    // row 8 and unchecked rows 9 and 3 remain, row 9 is skipped without a test, and row 3 replaces
    // 8 if its text is invalid.
    for (const uint64_t row : uncheckedRows) {
        if ((!invalidRow || row < *invalidRow) && !common::utf8::isValid(stringAt(row))) {
            invalidRow = row;
        }
    }
    if (invalidRow) {
        throwInvalidString(column, firstRow + static_cast<int64_t>(*invalidRow));
    }
}

template <typename T>
bool constantTextIsValid(const T& value) {
    using B = typename OptionalBase<T>::type;
    // An absent optional has no text and passes, as do types that hold no text. For a list view
    // the items are checked instead.
    if constexpr (std::is_same_v<B, std::string> || std::is_same_v<B, std::string_view>) {
        const std::optional<std::string_view> text = textOf(value);
        return !text || common::utf8::isValid(*text);
    } else if constexpr (std::is_same_v<T, db::ListView>) {
        return listItemsTextIsValid(value);
    } else {
        return true;
    }
}

// -- what a batch allocates ----------------------------------------------------------------------

// What one array costs besides its buffers' contents: the Array itself and its shared_ptr
// block, its name and metadata, the vectors of its buffers and owners, and the block and header
// of each buffer's storage; each allocation with the allocator's own header and rounding.
constexpr uint64_t ALLOCATION_OVERHEAD = 16;
// Three is the buffer count of a string array, the largest layout built directly here. Structs
// with one buffer and lists with two are charged the same amount, so the figure leans high for
// them.
constexpr uint64_t ARRAY_BYTES = sizeof(Array) + 16 + 3 * ALLOCATION_OVERHEAD +  // array, block
                                 64 + 2 * ALLOCATION_OVERHEAD +                  // name, metadata
                                 3 * (sizeof(void*) + 2 * sizeof(void*)) +       // buffers, owners
                                 3 * (sizeof(Storage<char>) + 16 + ALLOCATION_OVERHEAD);

// The arrays a column of family F is made of (a list column's shape varies; it is counted as
// a list and a union of every type, one depth down).
constexpr uint64_t arraysOf(Family family) {
    // These counts mirror the trees the builders make: listArray's list and child are 2, and
    // entityListOf makes 5 nodes. A builder that gains a node needs its count raised here, or the
    // charge falls short.
    switch (family) {
        case Family::Embedding:
        case Family::NodeIdList: return 2;
        case Family::EntityList: return 5;  // list, struct, type, id, the type's dictionary
        case Family::List:
        case Family::ListElement: return 2 + 7;
        default: return 1;
    }
}

// The bytes the array of a constant repeated on `rows` rows holds.
template <typename T>
uint64_t repeatedConstantBytes(const T& value, uint64_t rows) {
    // Takes validity, one final offset and the cost per row. An optional 5-byte string on 100 rows
    // needs 13 + 8 + 100 * (8 + 5) = 1321 bytes. String offsets are counted as 64-bit even when
    // the array ends up with 32-bit ones, so the estimate leans high there.
    constexpr Family family = familyOf<T>();
    const uint64_t validity = OptionalBase<T>::optional ? (rows + 7) / 8 : 0;
    uint64_t perRow = 0;
    if constexpr (family == Family::Int64 || family == Family::UInt64 || family == Family::Id ||
                  family == Family::Double) {
        perRow = 8;
    } else if constexpr (family == Family::Bool) {
        // A boolean array has no offsets, just the validity bits and one value bit per row.
        return validity + (rows + 7) / 8;
    } else if constexpr (family == Family::String) {
        perRow = sizeof(int64_t) + textOf(value).value_or(std::string_view {}).size();
    } else if constexpr (family == Family::Embedding) {
        perRow = sizeof(int32_t) + floatsOf(value).value_or(Embedding {}).size_bytes();
    } else if constexpr (family == Family::List) {
        perRow = sizeof(int32_t) + listItemsArrowBytes(value);
    }
    return validity + sizeof(int64_t) + rows * perRow;
}

// The bytes the array of a vector column allocates beyond the storage it takes over: int64,
// uint64 and float64 vectors and columns decoded columnar hand their buffers over; the others
// are copied into Arrow's layout.
template <typename ColumnT>
uint64_t copiedVectorBytes(ColumnT* column, bool columnar) {
    using T = typename ColumnT::Element;
    // Has to run before arrayOfColumn, which empties plain numeric vectors. The strings "ab" and
    // "cde" in a non-optional vector cost 8 * 3 for the offsets plus 5 characters, 29 bytes.
    constexpr Family family = familyOf<T>();
    const auto& rows = column->getRaw();
    const uint64_t count = rows.size();
    const uint64_t validity = OptionalBase<T>::optional ? (count + 7) / 8 : 0;
    if (columnar || std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
        std::is_same_v<T, double>) {
        return 0;
    }
    uint64_t contents = 0;
    if constexpr (family == Family::String) {
        for (const T& row : rows) {
            contents += textOf(row).value_or(std::string_view {}).size();
        }
        return validity + sizeof(int64_t) * (count + 1) + contents;
    } else if constexpr (family == Family::ValueTypeName) {
        // Each name is made as a std::string first.
        return (sizeof(std::string) + 2 * sizeof(int32_t) + 16) * count;
    } else if constexpr (family == Family::Embedding) {
        for (const T& row : rows) {
            contents += floatsOf(row).value_or(Embedding {}).size_bytes();
        }
        return validity + sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (family == Family::NodeIdList && !OptionalBase<T>::optional) {
        for (const T& row : rows) {
            contents += row.size() * sizeof(uint64_t);
        }
        return sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (family == Family::EntityList && !OptionalBase<T>::optional) {
        for (const T& row : rows) {
            contents += row.size() * (sizeof(uint64_t) + sizeof(int8_t));
        }
        return sizeof(int32_t) * (count + 1) + contents;
    } else if constexpr (std::is_same_v<T, db::ListElementView>) {
        for (const T& row : rows) {
            contents += listElementArrowBytes(row);
        }
        // add() also copies the views themselves into its pending lists, so they are charged on
        // top of the Arrow bytes.
        return sizeof(db::ListElementView) * count + contents;
    } else if constexpr (family == Family::Bool) {
        return validity + (count + 7) / 8;
    } else {
        return validity + 8 * count;  // ids and optional numbers
    }
}

// -- schema unification --------------------------------------------------------------------------

// The same array with its offsets widened to 64 bits (utf8 to large_utf8).
std::shared_ptr<Array> widenedStrings(const Array& narrow) {
    // The copy is shallow: validity, characters and owners are shared with the narrow array, which
    // stays unchanged for anyone else holding it. Only slot 1 is replaced, by length + 1 widened
    // offsets.
    auto wide = std::make_shared<Array>(narrow);
    const auto* offsets = static_cast<const int32_t*>(narrow.buffers[1]);
    auto widened = newStorage<int64_t>(static_cast<size_t>(narrow.length) + 1);
    for (int64_t i = 0; i <= narrow.length; ++i) {
        (*widened)[static_cast<size_t>(i)] = offsets[i];
    }
    wide->format = "U";
    wide->buffers[1] = widened->data();
    // buffers holds bare pointers, so without this owner the new offsets would be freed on return.
    // Moving the shared pointer does not change the address stored above.
    wide->owners.push_back(std::move(widened));
    return wide;
}

// The same list array as a fixed_size_list of `width` items (its offsets dropped).
std::shared_ptr<Array> fixedSizeList(const Array& list, int64_t width) {
    // Valid only for a list whose rows are all present and share one length. The items then
    // already lie where a fixed-size list looks for them: with width 3 the format is "+w:3" and
    // row 2 is items 6 to 8. The child is shared, not copied.
    auto fixed = std::make_shared<Array>(list);
    fixed->format = fmt::format("+w:{}", width);
    fixed->buffers.resize(1);  // validity only
    return fixed;
}

void encodeInt32(std::string& out, size_t value) {
    // Arrow's C interface encodes metadata lengths as 32-bit integers in native byte order, so the
    // bytes are appended as they lie in memory.
    const auto v = static_cast<int32_t>(value);
    out.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// -- export --------------------------------------------------------------------------------------

struct ExportedSchema {
    // Holds what the exported structure's pointers refer to. It is a separate heap object, so
    // those pointers stay right when a consumer moves the ArrowSchema by copying its bytes.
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
    // A child that a consumer moved out has a null release, so its contents are left alone, but
    // its struct was allocated here and is still deleted. The children are handled before data
    // because data holds the list of them. The outer struct belongs to the caller, and setting its
    // release to null marks it as released.
    auto* data = static_cast<Data*>(exported->private_data);
    const auto releasePart = [](Exported* part) {
        if (part->release != nullptr) {
            part->release(part);
        }
        delete part;
    };
    for (Exported* child : data->children) {
        releasePart(child);
    }
    if (data->dictionary != nullptr) {
        releasePart(data->dictionary);
    }
    delete data;
    exported->release = nullptr;
}

void releaseSchema(ArrowSchema* schema) { releaseExported<ArrowSchema, ExportedSchema>(schema); }

// Exports the field of `node` (format, name, metadata, flags, children, dictionary).
void exportField(const std::shared_ptr<const Array>& node, std::string format, std::string name,
                 std::string metadata, int64_t flags, ArrowSchema* out) {
    // Name, metadata and flags are parameters because the root of a schema uses values other than
    // its node's, while children pass their own through the recursion.
    auto data = std::make_unique<ExportedSchema>();
    data->node = node;
    data->format = std::move(format);
    data->name = std::move(name);
    data->metadata = std::move(metadata);
    for (const auto& child : node->children) {
        auto* exported = new ArrowSchema {};
        data->children.push_back(exported);
        exportField(child, child->format, child->name, child->metadata, child->flags, exported);
    }
    if (node->dictionary) {
        data->dictionary = new ArrowSchema {};
        const Array& dict = *node->dictionary;
        exportField(node->dictionary, dict.format, dict.name, dict.metadata, dict.flags,
                    data->dictionary);
    }
    // Pointers are taken once the strings and the child list are final, since growing the vector
    // afterwards could move its storage. out is written only after everything that can throw, so a
    // failure leaves it as it was.
    out->format = data->format.c_str();
    out->name = data->name.c_str();
    // Encoded metadata is binary with length prefixes and can contain zero bytes, so it is not a C
    // string. Null stands for no metadata.
    out->metadata = data->metadata.empty() ? nullptr : data->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<int64_t>(data->children.size());
    out->children = data->children.empty() ? nullptr : data->children.data();
    out->dictionary = data->dictionary;
    out->release = releaseSchema;
    out->private_data = data.release();
}

struct ExportedArray {
    // Sharing the node keeps all its buffers alive until the consumer releases the array, even if
    // the BatchSet is gone by then.
    std::shared_ptr<const Array> node;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary {nullptr};
};

void releaseArray(ArrowArray* array) { releaseExported<ArrowArray, ExportedArray>(array); }

void exportArray(const std::shared_ptr<const Array>& node, ArrowArray* out) {
    auto data = std::make_unique<ExportedArray>();
    data->node = node;
    // Copies pointers, not contents. The node stays untouched, so one batch can be exported as
    // often as needed, and each export is released on its own.
    data->buffers = node->buffers;
    for (const auto& child : node->children) {
        auto* exported = new ArrowArray {};
        data->children.push_back(exported);
        exportArray(child, exported);
    }
    if (node->dictionary) {
        data->dictionary = new ArrowArray {};
        exportArray(node->dictionary, data->dictionary);
    }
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

// The read position belongs to the stream and not to the set, so several streams can read one set
// independently.
struct ExportedStream {
    std::shared_ptr<const BatchSet> set;
    size_t next {0};
    std::string lastError;
};

int streamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* data = static_cast<ExportedStream*>(stream->private_data);
    try {
        exportSchema(*data->set, out);
        return 0;
    } catch (const std::exception& error) {
        // A C++ exception must not pass through a C callback. It becomes a nonzero return code,
        // with its text kept for streamGetLastError.
        data->lastError = error.what();
        return ENOMEM;
    }
}

int streamGetNext(ArrowArrayStream* stream, ArrowArray* out) {
    auto* data = static_cast<ExportedStream*>(stream->private_data);
    try {
        if (data->next >= data->set->batches.size()) {
            *out = ArrowArray {};  // released: the end of the stream
            return 0;
        }
        exportArray(data->set->batches[data->next], out);
        // Moves on only after the export succeeded, so a failed call leaves the stream at the same
        // batch.
        ++data->next;
        return 0;
    } catch (const std::exception& error) {
        data->lastError = error.what();
        return ENOMEM;
    }
}

const char* streamGetLastError(ArrowArrayStream* stream) {
    // The returned pointer lives inside the stream's data: it is good until lastError changes or
    // the stream is released.
    const auto* data = static_cast<ExportedStream*>(stream->private_data);
    return data->lastError.empty() ? nullptr : data->lastError.c_str();
}

void streamRelease(ArrowArrayStream* stream) {
    // Ends this stream's share of the set. Batches handed out earlier keep their own share of the
    // nodes and stay readable.
    delete static_cast<ExportedStream*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

// Writes the pair count, then a length and the bytes for each key and each value. The single pair
// "a", "bc" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    encodeInt32(out, pairs.size());
    for (const auto& [key, value] : pairs) {
        encodeInt32(out, key.size());
        out += key;
        encodeInt32(out, value.size());
        out += value;
    }
    return out;
}

// The steps depend on their order. The columns are compared with the first dataframe's, the row
// count and the charge are worked out while the columns still hold their data, and only then are
// the arrays built, which empties some of them.
void BatchSetBuilder::add(const db::Dataframe* dataframe, const ColumnarSource& columnarRows) {
    const auto& named = dataframe->getColumns();
    const bool first = !_started;
    if (first) {
        for (const db::NamedColumn* column : named) {
            ColumnInfo info {columnName(column), ""};
            requireValidColumnName(info.name);
            visitColumn(column->getColumn(), [&]<typename ColumnT>(ColumnT*) {
                const char* dtype = dtypeOf<typename ColumnT::Element>();
                // An element type without a dtype of its own is described by its column class's
                // type name.
                info.dtype = dtype != nullptr ? dtype : std::string(ColumnT::TYPE_NAME);
            });
            _columns.push_back(std::move(info));
            _kinds.push_back(column->getColumn()->getKind());
            _typeNames.emplace_back(column->getColumn()->getTypeName());
        }
        _firstConstants.resize(named.size());
        _started = true;
    } else if (named.size() != _columns.size()) {
        throw QuorixException(fmt::format(
            "A result dataframe has {} columns, but the first dataframe of the result had {}",
            named.size(), _columns.size()));
    }
    for (size_t i = 0; i < named.size(); ++i) {
        const db::Column* column = named[i]->getColumn();
        // Equal kinds are what allow constantValue's cast later on, because the stored constants
        // have the types of the first dataframe's columns.
        if (column->getKind() != _kinds[i]) {
            throw QuorixException(fmt::format(
                "Column {} of a result dataframe is a {}, but in the first dataframe it was a {}",
                i, column->getTypeName(), _typeNames[i]));
        }
    }
    if (first) {
        // Every batch repeats the first dataframe's constants, as query() does.
        for (size_t i = 0; i < named.size(); ++i) {
            visitColumn(named[i]->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
                // Vector columns keep a null entry in _firstConstants.
                if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
                    _firstConstants[i] =
                        std::make_shared<OwnedConstant<typename ColumnT::Element>>(typed->getRaw());
                }
            });
        }
    }
    std::vector<std::optional<net::proto::ColumnarColumn>> columnar(named.size());
    if (columnarRows) {
        for (size_t i = 0; i < named.size(); ++i) {
            // Fetched before batchRows, which takes a column's row count from this entry when
            // there is one.
            columnar[i] = columnarRows(i);
        }
    }
    const size_t rows = batchRows(*dataframe, _columns, columnar);
    // At most one empty batch is kept, and only while nothing better exists. Dataframes of 0, 0,
    // 5, 0 and 3 rows give an empty batch, a skip, a replacement by the 5-row batch, another skip,
    // and a second batch of 3.
    if (rows == 0 && !_batches.empty()) {
        return;  // nothing to add; the result has a batch for its schema already
    }
    if (_placeholder) {
        // A batch with rows gives the schema now: the first dataframe's empty batch goes.
        _batches.clear();
        // Pending lists refer to their batch by position, so entries of the removed batch would
        // otherwise be applied to the one that takes its place.
        _pendingLists.clear();
        _placeholder = false;
    }
    _placeholder = rows == 0;
    // Rows delivered before this builder plus those it has added so far, so that error messages
    // number rows across the whole result.
    const int64_t firstRow = _firstRow + _rows;

    // Charged before anything is allocated (worked out only when someone counts: it reads
    // every string of a column that is copied).
    if (_charge) {
        uint64_t bytes = ARRAY_BYTES + named.size() * sizeof(std::shared_ptr<Array>);
        for (size_t i = 0; i < named.size(); ++i) {
            visitColumn(named[i]->getColumn(), [&]<typename ColumnT>(ColumnT* typed) {
                using T = typename ColumnT::Element;
                bytes += arraysOf(familyOf<T>()) * ARRAY_BYTES;
                if constexpr (IS_VECTOR_CLASS<ColumnT>) {
                    bytes += copiedVectorBytes(typed, columnar[i].has_value());
                } else {
                    // The query driver charged 8 bytes a row for each constant already.
                    const uint64_t repeated = repeatedConstantBytes(
                        constantValue<T>(*_firstConstants[i]), static_cast<uint64_t>(rows));
                    // Only the excess over those 8 bytes a row is added. A constant needing 1321
                    // bytes on 100 rows adds 1321 - 800 = 521. The minimum keeps the unsigned
                    // subtraction from wrapping for cheap ones: a boolean needing 13 bytes adds 0.
                    bytes += repeated - std::min<uint64_t>(repeated, 8 * uint64_t {rows});
                }
            });
        }
        _charge(bytes);
    }

    auto batch = newArray("+s", static_cast<int64_t>(rows));
    batch->flags = 0;
    addNoValidity(*batch);
    for (size_t i = 0; i < named.size(); ++i) {
        db::Column* column = named[i]->getColumn();
        const std::string_view name = _columns[i].name;
        std::shared_ptr<Array> array;
        visitColumn(column, [&]<typename ColumnT>(ColumnT* typed) {
            using T = typename ColumnT::Element;
            constexpr Family family = familyOf<T>();
            if constexpr (IS_VECTOR_CLASS<ColumnT> &&
                          (family == Family::String || family == Family::Int64 ||
                           family == Family::UInt64 || family == Family::Double ||
                           family == Family::EntityList || family == Family::Embedding)) {
                if (columnar[i]) {
                    // The decoder's findings are taken out before columnarArray consumes the
                    // column's buffers, and used afterwards, because the check reads the finished
                    // array.
                    const std::optional<uint64_t> invalidRow = columnar[i]->data.invalidTextRow;
                    const std::vector<uint64_t> uncheckedRows =
                        std::move(columnar[i]->data.uncheckedTextRows);
                    array = columnarArray(*columnar[i], family);
                    if (family == Family::String) {
                        requireValidColumnarStrings(*array, invalidRow, uncheckedRows, name,
                                                    firstRow);
                    }
                    // Leaves only the visitor: the name and the metadata are still set after
                    // visitColumn returns.
                    return;
                }
            }
            if constexpr (!IS_VECTOR_CLASS<ColumnT>) {
                // A constant's text is the same in every row, so one check covers the batch and an
                // error names the batch's first row.
                if (!constantTextIsValid(constantValue<T>(*_firstConstants[i]))) {
                    if constexpr (family == Family::List) {
                        throwInvalidListString(name, firstRow);
                    } else {
                        throwInvalidString(name, firstRow);
                    }
                }
            }
            if constexpr (std::is_same_v<T, db::ListElementView> ||
                          std::is_same_v<T, db::ListView>) {
                // This batch is appended at the end of add(), so the current size of _batches is
                // the position it will have.
                PendingLists pending {_batches.size(), i, {}, std::nullopt, rows};
                if constexpr (std::is_same_v<ColumnT, db::ColumnVector<db::ListElementView>>) {
                    const auto& elements = typed->getRaw();
                    for (size_t row = 0; row < elements.size(); ++row) {
                        if (!listTextIsValid(elements[row])) {
                            const auto at = firstRow + static_cast<int64_t>(row);
                            // The tag separates an element that is itself a bad string from a list
                            // with a bad string somewhere inside, so the message fits the value.
                            if (elements[row].getTag() == db::ListBufferTypeTag::String) {
                                throwInvalidString(name, at);
                            }
                            throwInvalidListString(name, at);
                        }
                    }
                    // These are copies of the views and not of what they view, so the underlying
                    // values have to stay alive until finish() has built the arrays.
                    pending.elements.assign(elements.begin(), elements.end());
                } else if constexpr (std::is_same_v<ColumnT, db::ColumnConst<db::ListView>>) {
                    pending.constant = constantValue<T>(*_firstConstants[i]);
                } else {
                    throwNoArrowType(name, ColumnT::TYPE_NAME);
                }
                _pendingLists.push_back(std::move(pending));
                // The placeholder has no format yet, but it receives the name and metadata below,
                // and buildPendingLists carries both over to the real array.
                array = newArray("", static_cast<int64_t>(rows));  // built by finish()
            } else {
                array = arrayOfColumn(typed, rows, name, _firstConstants[i].get());
                // Constants were checked above and columnar strings have already returned, so this
                // covers just the copied string vectors.
                if constexpr (IS_VECTOR_CLASS<ColumnT> && family == Family::String) {
                    requireValidStrings(*array, name, firstRow);
                }
            }
        });
        array->name = _columns[i].name;
        array->metadata = encodeMetadata({{"quorix:dtype", _columns[i].dtype}});
        batch->children.push_back(std::move(array));
    }
    // The row count and the batch list advance together at the end, so an exception during
    // building leaves both as they were.
    _rows += static_cast<int64_t>(rows);
    _batches.push_back(std::move(batch));
}

BatchSetBuilder::BatchSetBuilder() = default;
BatchSetBuilder::~BatchSetBuilder() = default;

// Empty shapes mean that this is the stream's first dataframe: buildPendingLists then works the
// shapes out instead of enforcing them. The flag also keeps finish() from choosing fixed-size
// lists.
void BatchSetBuilder::fixSchemaForStream(std::vector<std::shared_ptr<ListShape>> shapes) {
    _stream = true;
    _shapes = std::move(shapes);
}

void BatchSetBuilder::buildPendingLists() {
    if (_stream && !_shapes.empty()) {
        // The stream's schema is fixed: every value must fit the first dataframe's types.
        for (const PendingLists& pending : _pendingLists) {
            // A column without a shape was not a list in the first dataframe, so its list values
            // count as not fitting. The index check covers a dataframe with more columns than the
            // first.
            const ListShape* shape =
                pending.column < _shapes.size() ? _shapes[pending.column].get() : nullptr;
            bool fits = shape != nullptr;
            if (fits && pending.constant) {
                fits = shape->coversListItems(*pending.constant);
            }
            for (size_t i = 0; fits && i < pending.elements.size(); ++i) {
                fits = shape->covers(pending.elements[i]);
            }
            if (!fits) {
                throw QuorixException(fmt::format(
                    "Column '{}' of a later dataframe holds list values of types that the "
                    "stream's schema, fixed by its first dataframe, cannot hold",
                    _columns[pending.column].name));
            }
        }
    } else {
        // One shape per column, over every batch.
        _shapes.assign(_columns.size(), nullptr);
        // A shape gathers the value types of its column from all batches before an array is built.
        // If one batch holds integers and the next strings, both arrays come from a shape that
        // covers both types, and so they share one Arrow type.
        for (const PendingLists& pending : _pendingLists) {
            std::shared_ptr<ListShape>& shape = _shapes[pending.column];
            if (!shape) {
                shape = std::make_shared<ListShape>();
            }
            if (pending.constant) {
                // A constant here is itself a list, so the list bit is set directly and its items
                // are recorded one level down, at depth 1. Elements of a vector column may be of
                // different kinds and start at depth 0.
                shape->tags |= static_cast<uint8_t>(
                    1u << static_cast<uint8_t>(db::ListBufferTypeTag::List));
                shape->addListItems(*pending.constant, 1);
            }
            for (const db::ListElementView& element : pending.elements) {
                shape->addElement(element, 0);
            }
        }
    }
    // Each batch's array, of its column's shape.
    for (const PendingLists& pending : _pendingLists) {
        // A second pass over the same entries, since a shape is complete only once all of them
        // have been seen. An entry holds either a constant, appended once per row, or elements,
        // appended in row order.
        const ListShape& shape = *_shapes[pending.column];
        ListArrayBuilder builder(shape.tags, shape.items.get());
        if (pending.constant) {
            for (size_t row = 0; row < pending.rows; ++row) {
                builder.appendList(*pending.constant);
            }
        }
        for (const db::ListElementView& element : pending.elements) {
            builder.append(element);
        }
        std::shared_ptr<Array> array = builder.finish();
        std::shared_ptr<Array>& placeholder = _batches[pending.batch]->children[pending.column];
        array->name = placeholder->name;
        array->metadata = placeholder->metadata;
        placeholder = std::move(array);
    }
    _pendingLists.clear();
}

std::shared_ptr<BatchSet> BatchSetBuilder::finish(float time) {
    auto set = std::make_shared<BatchSet>();
    // Without a single dataframe there is still one batch, a struct with no columns and no rows,
    // so that the set has a schema and front() below is valid.
    if (_batches.empty()) {
        auto empty = newArray("+s", 0);
        empty->flags = 0;
        addNoValidity(*empty);
        _batches.push_back(std::move(empty));
    }
    // Comes before the loop that unifies types, which reads the formats of the columns and would
    // find list placeholders without one.
    buildPendingLists();
    const size_t columnCount = _batches.front()->children.size();
    for (size_t i = 0; i < columnCount; ++i) {
        // One batch with 64-bit offsets makes the whole column "U". Float lists become fixed-size
        // only if the batches agree: widths 3, any, 3 give a fixed size of 3, and widths 3 and 4
        // stay lists. If no batch has a row, width stays empty and the column stays a list.
        bool anyLarge = false;
        std::optional<int64_t> width;
        bool uniform = true;
        for (const auto& batch : _batches) {
            const Array& column = *batch->children[i];
            anyLarge = anyLarge || column.format == "U";
            if (column.format != "+l" || column.children.empty() ||
                column.children[0]->format != "f") {
                uniform = false;
            } else if (!column.anyWidth) {
                uniform = uniform && column.uniformWidth &&
                          (!width || *width == *column.uniformWidth);
                width = width ? width : column.uniformWidth;
            }
        }
        for (auto& batch : _batches) {
            std::shared_ptr<Array>& column = batch->children[i];
            if (anyLarge && column->format == "u") {
                column = widenedStrings(*column);
            } else if (uniform && width && !_stream) {
                column = fixedSizeList(*column, *width);
            }
        }
    }
    set->columns = _columns;
    set->rows = _rows;
    set->schemaMetadata = encodeMetadata({{"quorix:time", fmt::format("{}", time)}});
    // The types agree by now, so the first batch can stand for all of them.
    set->schema = _batches.front();
    set->batches.assign(_batches.begin(), _batches.end());
    return set;
}

namespace {

// Whether two arrays have the same type (formats, child names and dictionaries, all the way
// down); names at the top and metadata aside.
bool sameType(const Array& a, const Array& b) {
    // A format describes one level only, so the children decide. A list of floats and a list of
    // uint64 both have the format "+l" and differ at their child, "f" against "L". Top-level names
    // are left out because columns are matched by position.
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

}  // namespace

std::shared_ptr<const Array> StreamBatcher::batch(const db::Dataframe* dataframe) {
    // A new builder treats its dataframe as the first one. A constant column therefore uses this
    // dataframe's own value, and a dataframe without rows still yields a batch. The row offset and
    // the list shapes are what carries over between calls.
    BatchSetBuilder builder;
    builder.fixSchemaForStream(_shapes);
    builder.setCharge(_charge);
    builder.setFirstRow(_rows);
    builder.add(dataframe);
    const std::shared_ptr<BatchSet> set = builder.finish(0.0f);
    std::shared_ptr<const Array> made = set->batches.front();
    _rows += made->length;
    // The first batch fixes the schema. Its list shapes are kept so that the builders of later
    // dataframes reject values they do not cover.
    if (!_first) {
        _first = made;
        _columns = set->columns;
        _shapes = builder.listShapes();
        return made;
    }
    // The new builder knows nothing of earlier dataframes, so the comparison with the first one's
    // column count has to happen here.
    if (made->children.size() != _first->children.size()) {
        throw QuorixException(fmt::format(
            "A result dataframe has {} columns, but the first dataframe of the result had {}",
            made->children.size(), _first->children.size()));
    }
    std::shared_ptr<Array> adjusted;
    for (size_t i = 0; i < made->children.size(); ++i) {
        const Array& column = *made->children[i];
        const Array& wanted = *_first->children[i];
        if (sameType(column, wanted)) {
            continue;
        }
        // The one difference that is bridged: a batch with 32-bit string offsets is widened when
        // the schema promised 64-bit ones. The reverse, a later batch whose text needs "U" under a
        // "u" schema, ends in the exception below.
        if (column.format == "u" && wanted.format == "U") {
            if (!adjusted) {
                // made is const and shared, so the struct node is copied when the first column
                // needs a change. The other children are still shared.
                adjusted = std::make_shared<Array>(*made);
            }
            adjusted->children[i] = widenedStrings(column);
            continue;
        }
        throw QuorixException(fmt::format(
            "Column '{}' of a later dataframe has the Arrow format '{}' where the stream's "
            "schema, fixed by its first dataframe, has '{}'",
            _columns[i].name, column.format, wanted.format));
    }
    return adjusted ? adjusted : made;
}

// The given metadata stands in for the root node's own, and the root gets an empty name, since
// only its children are named columns.
void exportBatchSchema(const std::shared_ptr<const Array>& batch, const std::string& metadata,
                       ArrowSchema* out) {
    exportField(batch, "+s", "", metadata, 0, out);
}

void exportBatch(const std::shared_ptr<const Array>& batch, ArrowArray* out) {
    exportArray(batch, out);
}

void exportSchema(const BatchSet& set, ArrowSchema* out) {
    exportField(set.schema, "+s", "", set.schemaMetadata, 0, out);
}

// Ownership of data passes to out on the last line, and streamRelease deletes it. The consumer has
// to call release when done, or this stream's share of the set is never given up.
void exportStream(std::shared_ptr<const BatchSet> set, ArrowArrayStream* out) {
    auto data = std::make_unique<ExportedStream>();
    data->set = std::move(set);
    out->get_schema = streamGetSchema;
    out->get_next = streamGetNext;
    out->get_last_error = streamGetLastError;
    out->release = streamRelease;
    out->private_data = data.release();
}

}  // namespace pybindings::arrow
