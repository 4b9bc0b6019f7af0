// The result decoder driven natively: header decoding and its refusals, the data refusals and
// internal assertions, the resumable state at chosen cut points (pending copies, column progress,
// the list-cursor stack, entity-list counts), hostile inputs, and one frame of every column family
// decoded with its data stream cut at every legal point.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "DecoderHarness.h"
#include "DecoderWireBuilder.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "storage/columns/ColumnClasses.h"
#include "storage/columns/EntityList.h"
#include "storage/columns/ListBuffer.h"
#include "storage/columns/ListView.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/LocalMemory.h"
#include "fuzz/ColumnarAgreement.h"

namespace {

using net::proto::ChunkedBuffer;
using net::proto::DecodedColumnSchema;
using net::proto::QuorixProtoDecoder;
using net::proto::QuorixProtoInBuf;
using wire::ColumnHeader;
using wire::Item;
using wire::Stream;
using wire::u32;
using wire::u64;
using wire::u8;

using Embedding = std::span<const float>;
using NodeIdList = std::vector<db::ID<unsigned long, 0>>;

// The text of a read beyond the received bytes, shared by the header tests whose payload is too
// short.
const std::string READ_PAST_END = "QuorixProtoInBuf: read past end of received data";

// Rebuilds the full text of a failed internal assertion. The condition and its position in the
// decoder source are part of that text, so an edit that moves or rewords an assertion there has to
// be followed in the calls below.
std::string assertionText(const char* condition, unsigned line, const std::string& message) {
    return fmt::format("Internal Error: The assertion '{}' failed at "
                       "net/quorix_proto_decoder/QuorixProtoDecoder:{}\n{}\n",
                       condition, line, message);
}

// What an action threw: the most derived of our two exception types, and its text.
struct Failure {
    // Type and text are compared together by the defaulted operator==, so the right message from
    // the wrong exception class still counts as a mismatch. The stream operator lets gtest print
    // both sides.
    std::string type;
    std::string text;
    friend bool operator==(const Failure&, const Failure&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Failure& f) {
        return out << f.type << " \"" << f.text << "\"";
    }
};

// quorix() and fatal() build expected values in the same form failureOf() returns, so a test
// compares what happened with what should happen in one EXPECT_EQ.
Failure quorix(std::string text) { return {"QuorixException", std::move(text)}; }
Failure fatal(std::string text) { return {"FatalException", std::move(text)}; }

template <typename Action>
Failure failureOf(Action action) {
    // The handlers go from the most derived type outwards: FatalException would otherwise be
    // reported as a QuorixException. An exception from the standard library, such as a failed
    // allocation, gets a type name of its own and so cannot pass for a refusal.
    try {
        action();
    } catch (const FatalException& e) {
        return fatal(e.what());
    } catch (const QuorixException& e) {
        return quorix(e.what());
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    }
    // No exception is also a result. Compared with an expected refusal it fails and prints as none
    // with an empty text.
    return {"none", ""};
}

using Harness = decoder_testing::DecoderHarness;

// -- expected values -------------------------------------------------------------------------

uint64_t rawValue(unsigned long v) { return v; }
// These overloads reduce a decoded value to 64 raw bits, the form in which the column cases state
// their input. The Int64 value -5 becomes 0xFFFFFFFFFFFFFFFB, the same number the test wrote to
// the wire.
uint64_t rawValue(long v) { return static_cast<uint64_t>(v); }
// The bit pattern is compared instead of the number, so -0.0 and 0.0 are told apart although ==
// calls them equal.
uint64_t rawValue(double v) { return std::bit_cast<uint64_t>(v); }
uint64_t rawValue(db::CustomBool v) { return v.getByte(); }
uint64_t rawValue(db::ValueType v) { return static_cast<uint8_t>(v); }
uint64_t rawValue(db::TemplateCommitHash<1> v) { return v.getValue(); }
template <typename U, int N>
uint64_t rawValue(db::ID<U, N> v) {
    return v.getValue();
}

std::vector<float> floatsOf(Embedding e) { return {e.begin(), e.end()}; }

// Unwraps the ids into plain integers so that a row can be compared with the numbers the test
// encoded.
std::vector<uint64_t> idsOf(const NodeIdList& list) {
    std::vector<uint64_t> out;
    for (const auto& id : list) {
        out.push_back(id.getValue());
    }
    return out;
}

using Entries = std::vector<std::pair<uint8_t, uint64_t>>;

// Turns the entries into pairs of kind and id, which std::vector can compare as a whole and gtest
// can print.
Entries entriesOf(const db::EntityList& list) {
    Entries out;
    for (const db::EntityListEntry& e : list) {
        out.emplace_back(e.kind, e.id);
    }
    return out;
}

// Compares one element in list storage with the element the test wrote, depth first.
void expectItem(const db::ListElementView& view, const Item& item, const std::string& path) {
    SCOPED_TRACE(path);
    // A null pointer marks an element that has not been written yet. Stopping here keeps the tag
    // from being read through it.
    ASSERT_NE(view.ptr, nullptr);
    // The tag is settled before a value is read, because getValue<T> is called with a type chosen
    // from the expected item and not from the stored element.
    ASSERT_EQ(view.getTagByte(), item.tag);
    switch (item.tag) {
        // Int64 and Double are compared as raw bits, the form in which Item keeps its scalar.
        case 0: EXPECT_EQ(rawValue(view.getValue<long>()), item.scalar); break;
        case 1: EXPECT_EQ(view.getValue<unsigned long>(), item.scalar); break;
        case 2: EXPECT_EQ(rawValue(view.getValue<double>()), item.scalar); break;
        case 3: EXPECT_EQ(view.getValue<db::CustomBool>().getByte(), item.scalar); break;
        case 4: EXPECT_EQ(view.getValue<std::string_view>(), item.text); break;
        case 5: EXPECT_EQ(floatsOf(view.getValue<Embedding>()), item.floats); break;
        default: {
            const db::ListView list = view.getValue<db::ListView>();
            ASSERT_EQ(list.size, item.items.size());
            for (size_t i = 0; i < list.size; ++i) {
                // The path grows with the depth, so a mismatch in the first element of the list at
                // position 1 is reported under 1/0.
                expectItem(list[i], item.items[i], fmt::format("{}/{}", path, i));
            }
        }
    }
}

void expectList(const db::ListView& list, const std::vector<Item>& items) {
    // The sizes must agree first, because the loop indexes the decoded list by the expected
    // length.
    ASSERT_EQ(list.size, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        expectItem(list[i], items[i], fmt::format("{}", i));
    }
}

// -- column cases: header, wire encoding and expected contents from the same inputs ---------

struct ColumnCase {
    // One column in three views made from the same input: its header, a function that appends its
    // wire bytes, and a function that checks the decoded column. The factories below capture their
    // input by value, so a case stays valid after the factory has returned and can be encoded and
    // checked repeatedly.
    ColumnHeader header;
    std::function<void(Stream&)> encode;
    std::function<void(db::Column*)> check;
};

template <typename C>
C* as(db::Column* column) {
    // An ASSERT cannot be used in a function that returns a value, so a wrong class is recorded
    // here and null returned. The callers stop on that null with their own ASSERT before they
    // touch the column.
    auto* typed = dynamic_cast<C*>(column);
    EXPECT_NE(typed, nullptr) << "column is a " << column->getTypeName();
    return typed;
}

// Fixed-width vector of `width`-byte elements; 1-byte elements may be cut after any byte.
template <typename T>
ColumnCase fixedVector(uint32_t valueType, size_t width, std::vector<uint64_t> raw,
                       std::string name) {
    return {{valueType, 0, std::move(name)},
            [=](Stream& s) {
                // The wire form is a 4-byte row count followed by the elements without separators.
                // Each element is a piece of its own, so the stream may be cut between two
                // elements but not inside one.
                s.fixed(u32(static_cast<uint32_t>(raw.size())));
                for (uint64_t v : raw) {
                    std::string bytes;
                    // Writes the low `width` bytes of the 64-bit raw value, lowest byte first. For
                    // a width of 2, the value 65534 goes out as FE FF.
                    wire::putLittleEndian(bytes, v, width);
                    s.fixed(bytes);
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<T>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), raw.size());
                for (size_t i = 0; i < raw.size(); ++i) {
                    EXPECT_EQ(rawValue(c->getRaw()[i]), raw[i]) << "row " << i;
                }
            }};
}

// Optional vector of fixed-width values; a null row's bytes are junk that must be skipped.
template <typename T>
ColumnCase optionalFixedVector(uint32_t valueType, size_t width,
                               std::vector<std::optional<uint64_t>> raw, std::string name) {
    return {{valueType, 1, std::move(name)},
            [=](Stream& s) {
                std::vector<bool> present;
                for (const auto& v : raw) {
                    present.push_back(v.has_value());
                }
                s.fixed(u32(static_cast<uint32_t>(raw.size())));
                // The bitmap is content and may be cut at any byte, unlike the row count ahead of
                // it and the values after it. Its size follows from the row count, so it has no
                // length field.
                s.content(wire::bitmap(present));
                for (const auto& v : raw) {
                    std::string bytes;
                    wire::putLittleEndian(bytes, v.value_or(0xA5A5A5A5A5A5A5A5u), width);
                    s.fixed(bytes);
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<std::optional<T>>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), raw.size());
                for (size_t i = 0; i < raw.size(); ++i) {
                    const auto& row = c->getRaw()[i];
                    // Presence is asserted before the value is compared, since dereferencing a
                    // missing one would be undefined.
                    ASSERT_EQ(row.has_value(), raw[i].has_value()) << "row " << i;
                    if (row) {
                        EXPECT_EQ(rawValue(*row), *raw[i]) << "row " << i;
                    }
                }
            }};
}

ColumnCase stringVector(std::vector<std::string> rows, std::string name) {
    return {{3, 0, std::move(name)},
            [=](Stream& s) {
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                for (const std::string& r : rows) {
                    // A row is a 4-byte length and then that many bytes; the length must stay
                    // whole, the characters may be split. An empty string is just the length 0.
                    s.fixed(u32(static_cast<uint32_t>(r.size())));
                    s.content(r);
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<std::string>>(column);
                ASSERT_NE(c, nullptr);
                // Copied into a std::vector so that it can be compared directly with the expected
                // rows, whatever container the column keeps them in.
                EXPECT_EQ(std::vector<std::string>(c->getRaw().begin(), c->getRaw().end()), rows);
            }};
}

ColumnCase optionalStringVector(std::vector<std::optional<std::string>> rows, std::string name) {
    return {{3, 1, std::move(name)},
            [=](Stream& s) {
                std::vector<bool> present;
                for (const auto& r : rows) {
                    present.push_back(r.has_value());
                }
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                s.content(wire::bitmap(present));
                for (const auto& r : rows) {
                    if (!r) {
                        s.fixed(u32(0xDEADBEEF));  // a null row's 4 bytes, whatever they hold
                        // A null row has no content after its four bytes. Taken for a length,
                        // 0xDEADBEEF would announce over 3.7 billion characters, so a decoder that
                        // ignored the bitmap would run out of data here.
                        continue;
                    }
                    s.fixed(u32(static_cast<uint32_t>(r->size())));
                    s.content(*r);
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<std::optional<std::string>>>(column);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(std::vector<std::optional<std::string>>(c->getRaw().begin(),
                                                                  c->getRaw().end()),
                          rows);
            }};
}

ColumnCase embeddingVector(std::vector<std::vector<float>> rows, std::string name) {
    return {{6, 0, std::move(name)},
            [=](Stream& s) {
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                for (const auto& r : rows) {
                    // The length counts bytes and not floats: a row of three floats announces 12.
                    s.fixed(u32(static_cast<uint32_t>(4 * r.size())));
                    s.content(wire::f32s(r));
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<Embedding>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                    EXPECT_EQ(floatsOf(c->getRaw()[i]), rows[i]) << "row " << i;
                }
            }};
}

ColumnCase optionalEmbeddingVector(std::vector<std::optional<std::vector<float>>> rows,
                                   std::string name) {
    return {{6, 1, std::move(name)},
            [=](Stream& s) {
                std::vector<bool> present;
                for (const auto& r : rows) {
                    present.push_back(r.has_value());
                }
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                s.content(wire::bitmap(present));
                for (const auto& r : rows) {
                    if (!r) {
                        // 0x01010101 leaves a remainder of 1 when divided by 4. If the decoder
                        // judged the length of a null row, it would refuse the column as an
                        // invalid embedding.
                        s.fixed(u32(0x01010101));
                        continue;
                    }
                    s.fixed(u32(static_cast<uint32_t>(4 * r->size())));
                    s.content(wire::f32s(*r));
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<std::optional<Embedding>>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                    const auto& row = c->getRaw()[i];
                    ASSERT_EQ(row.has_value(), rows[i].has_value()) << "row " << i;
                    if (row) {
                        EXPECT_EQ(floatsOf(*row), *rows[i]) << "row " << i;
                    }
                }
            }};
}

ColumnCase nodeIdVector(std::vector<std::vector<uint64_t>> rows, std::string name) {
    return {{5, 0, std::move(name)},
            [=](Stream& s) {
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                for (const auto& r : rows) {
                    // As with embeddings the length is in bytes, here 8 for an id, so three ids
                    // announce 24.
                    s.fixed(u32(static_cast<uint32_t>(8 * r.size())));
                    s.content(wire::ids(r));
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<NodeIdList>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                    EXPECT_EQ(idsOf(c->getRaw()[i]), rows[i]) << "row " << i;
                }
            }};
}

ColumnCase entityVector(std::vector<Entries> lists, std::string name) {
    return {{7, 0, std::move(name)},
            [=](Stream& s) {
                s.fixed(u32(static_cast<uint32_t>(lists.size())));
                for (const Entries& list : lists) {
                    s.fixed(u32(static_cast<uint32_t>(list.size())));
                    for (const auto& [kind, id] : list) {
                        // Kind and id go out as one 9-byte piece because the decoder refuses an
                        // entry split over two messages. The list's count before it is a piece of
                        // its own, so a message may end right after the count.
                        s.fixed(u8(kind) + u64(id));
                    }
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<db::EntityList>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), lists.size());
                for (size_t i = 0; i < lists.size(); ++i) {
                    EXPECT_EQ(entriesOf(c->getRaw()[i]), lists[i]) << "list " << i;
                }
            }};
}

// ListElement vector: row count R and value bytes V (a message may end after either), then R
// elements; row i is element i of the outer list.
ColumnCase listElementVector(std::vector<Item> rows, std::string name) {
    return {{11, 0, std::move(name)},
            [=](Stream& s) {
                s.fixed(u32(static_cast<uint32_t>(rows.size())));
                s.fixed(u32(wire::valueBytes(rows)));
                wire::putItems(s, rows);
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnVector<db::ListElementView>>(column);
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(c->size(), rows.size());
                for (size_t i = 0; i < rows.size(); ++i) {
                    expectItem(c->getRaw()[i], rows[i], fmt::format("row {}", i));
                }
            }};
}

ColumnCase listConstant(std::vector<Item> items, std::string name) {
    return {{8, 2, std::move(name)},
            [=](Stream& s) {
                // Both counts are written in one call, which leaves no legal cut between them.
                // That is the difference from listElementVector, whose two counts are separate
                // pieces.
                s.fixed(u32(static_cast<uint32_t>(items.size())) + u32(wire::valueBytes(items)));
                wire::putItems(s, items);
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnConst<db::ListView>>(column);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->size(), 1u);
                expectList(c->getRaw(), items);
            }};
}

// Constant and optional constant encodings. A present optional's presence byte may be any
// non-zero value, and a message must not end between it and the value.
void putPresence(Stream& s, bool present) {
    // 0x7F rather than 1 checks that presence is tested against zero. An absent value ends with
    // this byte, so in that case a message may stop right after it.
    s.fixed(u8(present ? 0x7F : 0), /*cutAfter=*/!present);
}

template <typename T>
ColumnCase scalarConstant(uint32_t valueType, size_t width, uint64_t raw, std::string name) {
    return {{valueType, 2, std::move(name)},
            [=](Stream& s) {
                // A constant has no row count on the wire: the value follows directly, and the
                // decoded column must report a size of one row.
                std::string bytes;
                wire::putLittleEndian(bytes, raw, width);
                s.fixed(bytes);
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnConst<T>>(column);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->size(), 1u);
                EXPECT_EQ(rawValue(c->getRaw()), raw);
            }};
}

template <typename T>
ColumnCase optionalScalarConstant(uint32_t valueType, size_t width, std::optional<uint64_t> raw,
                                  std::string name) {
    return {{valueType, 3, std::move(name)},
            [=](Stream& s) {
                putPresence(s, raw.has_value());
                // An absent constant writes nothing after its presence byte, unlike a null row of
                // an optional vector, which keeps its slot.
                if (raw) {
                    std::string bytes;
                    wire::putLittleEndian(bytes, *raw, width);
                    s.fixed(bytes);
                }
            },
            [=](db::Column* column) {
                auto* c = as<db::ColumnConst<std::optional<T>>>(column);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->size(), 1u);
                ASSERT_EQ(c->getRaw().has_value(), raw.has_value());
                if (raw) {
                    EXPECT_EQ(rawValue(*c->getRaw()), *raw);
                }
            }};
}

// `optional` selects column kind 3 or 2, and with it both the wire form and the expected column
// class. With false a value must be passed, because the check dereferences it unconditionally.
ColumnCase stringConstant(std::optional<std::string> value, bool optional, std::string name) {
    return {{3, static_cast<uint8_t>(optional ? 3 : 2), std::move(name)},
            [=](Stream& s) {
                if (optional) {
                    putPresence(s, value.has_value());
                }
                if (value) {
                    s.fixed(u32(static_cast<uint32_t>(value->size())));
                    s.content(*value);
                }
            },
            [=](db::Column* column) {
                if (optional) {
                    auto* c = as<db::ColumnConst<std::optional<std::string>>>(column);
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->size(), 1u);
                    EXPECT_EQ(c->getRaw(), value);
                } else {
                    auto* c = as<db::ColumnConst<std::string>>(column);
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->size(), 1u);
                    EXPECT_EQ(c->getRaw(), *value);
                }
            }};
}

ColumnCase embeddingConstant(std::optional<std::vector<float>> value, bool optional,
                             std::string name) {
    // The same two forms as for strings, with the length in bytes. The spans are copied out for
    // comparison, and a missing optional has to match on presence before its contents are looked
    // at.
    return {{6, static_cast<uint8_t>(optional ? 3 : 2), std::move(name)},
            [=](Stream& s) {
                if (optional) {
                    putPresence(s, value.has_value());
                }
                if (value) {
                    s.fixed(u32(static_cast<uint32_t>(4 * value->size())));
                    s.content(wire::f32s(*value));
                }
            },
            [=](db::Column* column) {
                if (optional) {
                    auto* c = as<db::ColumnConst<std::optional<Embedding>>>(column);
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->size(), 1u);
                    ASSERT_EQ(c->getRaw().has_value(), value.has_value());
                    if (value) {
                        EXPECT_EQ(floatsOf(*c->getRaw()), *value);
                    }
                } else {
                    auto* c = as<db::ColumnConst<Embedding>>(column);
                    ASSERT_NE(c, nullptr);
                    EXPECT_EQ(c->size(), 1u);
                    EXPECT_EQ(floatsOf(c->getRaw()), *value);
                }
            }};
}

ColumnCase nullConstant(std::string name) {
    // The Null constant takes no bytes from the stream, so decoding has to step over it without
    // waiting for data. Its check asks for the one row it holds by itself.
    return {{20, 2, std::move(name)}, [](Stream&) {},
            [](db::Column* column) {
                auto* c = as<db::ColumnConst<db::PropertyNull>>(column);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->size(), 1u);
            }};
}

using Frame = std::vector<ColumnCase>;

std::vector<ColumnHeader> headersOf(const Frame& frame) {
    std::vector<ColumnHeader> out;
    for (const ColumnCase& c : frame) {
        out.push_back(c.header);
    }
    return out;
}

// The bytes of the columns follow one another directly. The Stream collects the legal cuts on the
// way, so they cover the places between columns as well.
Stream streamOf(const Frame& frame) {
    Stream s;
    for (const ColumnCase& c : frame) {
        c.encode(s);
    }
    return s;
}

void expectFrame(const Harness& h, const Frame& frame) {
    // The column count is asserted first, as the loop below indexes the dataframe by the frame's
    // length.
    ASSERT_EQ(h.df.size(), frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        SCOPED_TRACE(fmt::format("column {} \"{}\"", i, frame[i].header.name));
        frame[i].check(h.columnAt(i));
    }
}

// Decodes `frame` with its data stream split at `cuts` and checks every column.
void decodeAndCheck(Harness& h, const Frame& frame, const Stream& s,
                    const std::vector<size_t>& cuts) {
    // The header must have been decoded already, since this sends data messages alone. Empty
    // `cuts` send the stream as one message.
    for (const std::string& part : wire::splitAt(s.bytes(), cuts)) {
        h.data(part);
    }
    EXPECT_EQ(h.ctx().colIdx, frame.size());
    // A finished frame must leave no copy under way and no open list; leftovers would be applied
    // to the next message.
    EXPECT_EQ(h.ctx().pendingDst, nullptr);
    EXPECT_TRUE(h.ctx().listCursors.empty());
    expectFrame(h, frame);
}

// ============================================================================================
// Header decoding
// ============================================================================================

template <typename C>
bool isClass(const db::Column* column) {
    // Instantiated once for each expected class, so the table below can hold a plain function
    // pointer per row.
    return dynamic_cast<const C*>(column) != nullptr;
}

// Ties a value type and column kind from the wire to a test for the class that must come out of
// it.
struct AcceptedPair {
    uint32_t valueType;
    uint8_t colKind;
    bool (*isExpectedClass)(const db::Column*);
};

template <typename T>
using Vec = db::ColumnVector<T>;
template <typename T>
using Const = db::ColumnConst<T>;
template <typename T>
using Opt = std::optional<T>;

// The 37 column classes a header can announce, by (value type, column kind).
const AcceptedPair ACCEPTED_PAIRS[] = {
    {0, 0, isClass<Vec<unsigned long>>},
    {0, 1, isClass<Vec<Opt<unsigned long>>>},
    {0, 2, isClass<Const<unsigned long>>},
    {0, 3, isClass<Const<Opt<unsigned long>>>},
    {1, 0, isClass<Vec<long>>},
    {1, 1, isClass<Vec<Opt<long>>>},
    {1, 2, isClass<Const<long>>},
    {1, 3, isClass<Const<Opt<long>>>},
    {2, 0, isClass<Vec<double>>},
    {2, 1, isClass<Vec<Opt<double>>>},
    {2, 2, isClass<Const<double>>},
    {2, 3, isClass<Const<Opt<double>>>},
    {3, 0, isClass<Vec<std::string>>},
    {3, 1, isClass<Vec<Opt<std::string>>>},
    {3, 2, isClass<Const<std::string>>},
    {3, 3, isClass<Const<Opt<std::string>>>},
    {4, 0, isClass<Vec<db::CustomBool>>},
    {4, 1, isClass<Vec<Opt<db::CustomBool>>>},
    {4, 2, isClass<Const<db::CustomBool>>},
    {4, 3, isClass<Const<Opt<db::CustomBool>>>},
    {5, 0, isClass<Vec<NodeIdList>>},
    {6, 0, isClass<Vec<Embedding>>},
    {6, 1, isClass<Vec<Opt<Embedding>>>},
    {6, 2, isClass<Const<Embedding>>},
    {6, 3, isClass<Const<Opt<Embedding>>>},
    {7, 0, isClass<Vec<db::EntityList>>},
    {8, 2, isClass<Const<db::ListView>>},
    {9, 0, isClass<Vec<db::ValueType>>},
    {11, 0, isClass<Vec<db::ListElementView>>},
    {12, 0, isClass<Vec<db::ID<unsigned long, 1>>>},
    {13, 0, isClass<Vec<db::ID<unsigned long, 2>>>},
    {14, 0, isClass<Vec<db::ID<unsigned long, 3>>>},
    {15, 0, isClass<Vec<db::ID<unsigned short, 4>>>},
    {16, 0, isClass<Vec<db::ID<unsigned long, 5>>>},
    {17, 0, isClass<Vec<db::ID<unsigned int, 6>>>},
    {19, 0, isClass<Vec<db::TemplateCommitHash<1>>>},
    {20, 2, isClass<Const<db::PropertyNull>>},
};

TEST(DecoderHeader, EveryAcceptedPairCreatesItsClassWithConsecutiveTags) {
    Harness h;
    for (int i = 0; i < 5; ++i) {
        h.manager.allocTag();  // the header's tags continue from the manager's counter
    }
    std::vector<ColumnHeader> columns;
    for (const AcceptedPair& p : ACCEPTED_PAIRS) {
        // The name is made from the pair, for example c3_1 for an optional String vector, so the
        // trace of a failure names its table row.
        columns.push_back({p.valueType, p.colKind, fmt::format("c{}_{}", p.valueType, p.colKind)});
    }
    h.header(columns);

    ASSERT_EQ(h.df.size(), std::size(ACCEPTED_PAIRS));
    ASSERT_EQ(h.schemas.size(), std::size(ACCEPTED_PAIRS));
    for (size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(columns[i].name);
        // Columns must come out in header order, which lets position i link the table, the
        // dataframe and the schema vector.
        const db::NamedColumn* named = h.df.getColumns()[i];
        EXPECT_TRUE(ACCEPTED_PAIRS[i].isExpectedClass(named->getColumn()))
            << named->getColumn()->getTypeName();
        // Tags 0 to 4 were taken by the loop above, so the first column gets 5 and the numbering
        // continues without gaps.
        EXPECT_EQ(named->getTag().getValue(), 5 + i);
        EXPECT_EQ(named->getName(), columns[i].name);
        EXPECT_EQ(h.schemas[i].name, columns[i].name);
        EXPECT_EQ(h.schemas[i].header.nameLen, columns[i].name.size());
        EXPECT_EQ(h.schemas[i].header.valueType, columns[i].valueType);
        EXPECT_EQ(h.schemas[i].header.colKind, columns[i].colKind);
        // New columns are empty, except the Null constant, which always holds its one row.
        const size_t expectedRows = columns[i].valueType == 20 ? 1 : 0;
        EXPECT_EQ(named->getColumn()->size(), expectedRows);
    }
}

// Used for both refusal tables, the one of the header stage and the one of the data stage; `text`
// is the full exception text.
struct Refusal {
    uint32_t valueType;
    uint8_t colKind;
    const char* text;
};

// Both stages use this text for an unknown value type. For an unknown column kind their texts
// differ, hence a second constant further down for the data stage.
constexpr const char* BAD_TYPE = "Unsupported incoming column type";
constexpr const char* HEADER_BAD_KIND = "Unsupported incoming column kind";

// The value type is judged before the kind: an unknown type with a bad kind is a type error.
const Refusal HEADER_REFUSALS[] = {
    {10, 0, BAD_TYPE},
    {10, 9, BAD_TYPE},
    {18, 2, BAD_TYPE},
    {21, 0, BAD_TYPE},
    {0xFFFFFFFF, 3, BAD_TYPE},
    {3, 4, HEADER_BAD_KIND},
    {3, 7, HEADER_BAD_KIND},
    {7, 5, HEADER_BAD_KIND},
    {20, 255, HEADER_BAD_KIND},
    {7, 1, "Unsupported internal kind for type:Optional Vector"},
    {7, 2, "Unsupported internal kind for type:Constant"},
    {5, 3, "Unsupported internal kind for type:Optional Const"},
    {11, 1, "Unsupported internal kind for type:Optional Vector"},
    {19, 2, "Unsupported internal kind for type:Constant"},
    {9, 3, "Unsupported internal kind for type:Optional Const"},
    {20, 0, "Unsupported internal kind for type:Vector"},
    {8, 0, "Unsupported internal kind for type:Vector"},
    {8, 1, "Unsupported internal kind for type:Optional Vector"},
    {20, 3, "Unsupported internal kind for type:Optional Const"},
};

TEST(DecoderHeader, RefusedPairsKeepTheColumnsBeforeThemAndTheFailingHeader) {
    for (const Refusal& r : HEADER_REFUSALS) {
        SCOPED_TRACE(fmt::format("valueType {} colKind {}", r.valueType, r.colKind));
        Harness h;
        // A good column goes first, to show how far the header got. The results below state that
        // it stays in the dataframe, while the schema vector already contains the refused entry
        // with its name, type and kind.
        EXPECT_EQ(failureOf([&] { h.header({{0, 0, "ok"}, {r.valueType, r.colKind, "bad"}}); }),
                  quorix(r.text));
        EXPECT_EQ(h.df.size(), 1u);
        ASSERT_EQ(h.schemas.size(), 2u);
        EXPECT_EQ(h.schemas[1].name, "bad");
        EXPECT_EQ(h.schemas[1].header.valueType, r.valueType);
        EXPECT_EQ(h.schemas[1].header.colKind, r.colKind);
    }
}

TEST(DecoderHeader, EmptyAndEqualNamesGiveDistinctColumns) {
    Harness h;
    h.header({{0, 0, ""}, {1, 0, "x"}, {2, 0, "x"}});
    ASSERT_EQ(h.df.size(), 3u);
    EXPECT_EQ(h.df.getColumns()[0]->getName(), "");
    EXPECT_EQ(h.df.getColumns()[1]->getName(), "x");
    EXPECT_EQ(h.df.getColumns()[2]->getName(), "x");
    // Equal names must not make two headers share one column object, so the pointers are compared
    // too.
    EXPECT_NE(h.columnAt(1), h.columnAt(2));
}

TEST(DecoderHeader, ShortPayloadFailsInTheInBuffer) {
    {
        SCOPED_TRACE("last name one byte short");
        Harness h;
        std::string payload = wire::headerPayload({{0, 0, "a"}, {3, 0, "bcd"}});
        // This leaves 25 bytes. Two columns need at least 4 + 2 * 9 = 22, so the early check of
        // the column count passes and the read of the last name is what fails. By then the first
        // column exists and both schema entries are there.
        payload.pop_back();
        EXPECT_EQ(failureOf([&] { h.headerBytes(payload); }), quorix(READ_PAST_END));
        EXPECT_EQ(h.df.size(), 1u);
        EXPECT_EQ(h.schemas.size(), 2u);
    }
    {
        SCOPED_TRACE("no column count");
        Harness h;
        // Three bytes cannot hold the 4-byte column count, so the very first read fails. The
        // explicit length is needed because the literal contains zero bytes.
        EXPECT_EQ(failureOf([&] { h.headerBytes(std::string("\x01\x00\x00", 3)); }),
                  quorix(READ_PAST_END));
    }
}

// A column count larger than the payload can hold (each column takes at least 9 bytes) fails
// before the schema vector is sized from it: a hostile count never becomes a huge allocation.
TEST(DecoderHeader, ColumnCountThePayloadCannotHoldFailsBeforeSizing) {
    // The smallest header with two columns: 4 bytes for the count and 9 for each nameless column,
    // 22 in all. One byte less leaves 17 where the count calls for 18.
    const std::string twoEmptyNames = wire::headerPayload({{0, 0, ""}, {1, 0, ""}});
    ASSERT_EQ(twoEmptyNames.size(), 4u + 18u);
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"count 2, one byte short of two bare headers",
         twoEmptyNames.substr(0, twoEmptyNames.size() - 1)},
        {"count 0xFFFFFFFF", u32(0xFFFFFFFF) + twoEmptyNames.substr(4)},
        {"count 1000 with one column",
         u32(1000) + wire::headerPayload({{0, 0, "abcdefghij"}}).substr(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // Fills the schema vector with three known entries first. If the refused count had already
        // resized or overwritten it, the size and the name p checked below would show it.
        h.header({{0, 0, "p"}, {1, 0, "q"}, {2, 0, "r"}});
        EXPECT_EQ(failureOf([&] { h.headerBytes(c.payload); }), quorix(READ_PAST_END));
        EXPECT_EQ(h.schemas.size(), 3u);
        EXPECT_EQ(h.schemas[0].name, "p");
        EXPECT_EQ(h.df.size(), 3u);
    }
    Harness h;
    h.headerBytes(twoEmptyNames);  // exactly enough bytes is fine
    EXPECT_EQ(h.schemas.size(), 2u);
}

TEST(DecoderHeader, ColumnCountZeroEmptiesTheSchemas) {
    Harness h;
    h.header({{0, 0, "a"}, {1, 0, "b"}});
    // An empty header clears the descriptions but not the dataframe: the two columns from the
    // first header are still in it.
    h.header({});
    EXPECT_TRUE(h.schemas.empty());
    EXPECT_EQ(h.df.size(), 2u);
}

// A second header into the same dataframe adds its columns; the schema vector describes only
// the second set (the next data message stops at the column-count assertion), and the names of
// the first columns stay intact although their schema entries were overwritten.
TEST(DecoderHeader, SecondHeaderKeepsTheFirstNamesAndTripsTheColumnCountCheck) {
    Harness h;
    h.header({{0, 0, "alpha"}, {1, 0, "beta"}});
    // Longer names than before, so that overwriting the first schema entries has to replace their
    // text. Column names that merely referred to the schema strings would change with them.
    h.header({{2, 0, "a much longer replacement name"}, {3, 0, "another long replacement name"}});
    ASSERT_EQ(h.df.size(), 4u);
    ASSERT_EQ(h.schemas.size(), 2u);
    EXPECT_EQ(h.schemas[0].name, "a much longer replacement name");
    EXPECT_EQ(h.df.getColumns()[0]->getName(), "alpha");
    EXPECT_EQ(h.df.getColumns()[1]->getName(), "beta");
    EXPECT_EQ(h.df.getColumns()[2]->getName(), "a much longer replacement name");

    // The dataframe now has four columns and the schemas describe two, so the data message is
    // stopped by the assertion before a column is decoded.
    EXPECT_EQ(failureOf([&] { h.data(u32(0)); }),
              fatal(assertionText("df->size() == _colSchemas.size()", 256,
                                  "Dataframe should have the same number of columns as we have "
                                  "read from the packet")));
}

// A second header replaces the schema vector, and with it the decoding state of the columns it
// drops, such as a validity bitmap that a pending copy is still completing. The next data message
// must stop at the column-count check before it copies anything.
TEST(DecoderHeader, SecondHeaderWhileABitmapIsPendingStopsBeforeTheCopy) {
    // Tried with no column and with one, since both leave the schema vector shorter than the three
    // or two columns then in the dataframe.
    for (uint32_t secondCount : {0u, 1u}) {
        SCOPED_TRACE(secondCount);
        Harness h;
        h.header({{0, 0, "n"}, {1, 1, "o"}});
        // Column n has no rows and is done at once. The 65 rows of column o need two 8-byte bitmap
        // words, and three of those 16 bytes arrive here, so a copy into the bitmap is left open.
        h.data(u32(0) + u32(65) + "\x01\x02\x03");
        ASSERT_NE(h.ctx().pendingDst, nullptr);
        h.header(std::vector<ColumnHeader>(secondCount, ColumnHeader {0, 0, "again"}));
        // 13 bytes are exactly what the bitmap still lacked. If the pending copy were served
        // before the sizes were compared, it would write them into storage that went away with the
        // old schema entry.
        EXPECT_EQ(failureOf([&] { h.data(std::string(13, '\x7F')); }),
                  fatal(assertionText("df->size() == _colSchemas.size()", 256,
                                      "Dataframe should have the same number of columns as we "
                                      "have read from the packet")));
    }
}

TEST(DecoderAssertions, NullDataframeIsAnAssertionInBothEntries) {
    Harness h;
    // The payload is put in the in-buffer first and the decoder's entry is then called directly,
    // because the harness's own calls would pass a dataframe. The payload is valid, so the null
    // pointer is what the assertion reports.
    h.load(wire::headerPayload({{0, 0, "a"}}));
    EXPECT_EQ(failureOf([&] { h.decoder.decodeIncomingChunkHeader(nullptr); }),
              fatal(assertionText("df", 277,
                                  "decodeIncomingChunkHeader called with null dataframe")));
    h.load(u32(0));
    EXPECT_EQ(failureOf([&] { h.decoder.decodeIncomingChunk(nullptr); }),
              fatal(assertionText("df", 305, "decodeIncomingChunk called with null dataframe")));
}

// ============================================================================================
// Data decoding: refusals and assertions
// ============================================================================================

constexpr const char* DATA_BAD_KIND = "Unsupported column kind";

// The unknown types come with good and bad kinds alike and give the type error in both cases, so
// here too the type is judged first. Pairs such as 11 with kind 1 are also refused by the header
// stage, but with another text.
const Refusal DATA_REFUSALS[] = {
    {10, 0, BAD_TYPE},
    {10, 7, BAD_TYPE},
    {18, 1, BAD_TYPE},
    {21, 2, BAD_TYPE},
    {0, 4, DATA_BAD_KIND},
    {7, 9, DATA_BAD_KIND},
    {11, 1, "Unsupported type for Optional Vector"},
    {11, 2, "Unsupported type for Constant"},
    {11, 3, "Unsupported type for Optional Constant"},
    {5, 1, "Unsupported type for Optional Vector"},
    {7, 2, "Unsupported type for Constant"},
    {19, 3, "Unsupported type for Optional Constant"},
    {8, 0, "Unsupported type for Vector"},
    {20, 0, "Unsupported type for Vector"},
    {8, 1, "Unsupported type for Optional Vector"},
    {20, 3, "Unsupported type for Optional Constant"},
};

// The data stage guards a schema vector that no longer matches the header.
TEST(DecoderData, RefusedPairsInTheSchemaUseTheDataTexts) {
    for (const Refusal& r : DATA_REFUSALS) {
        SCOPED_TRACE(fmt::format("valueType {} colKind {}", r.valueType, r.colKind));
        Harness h;
        // The header has to announce a good pair, or it would be refused there. The schema entry
        // is changed afterwards, which is the way the data stage gets to see the pair.
        h.header({{0, 0, "a"}});
        h.schemas[0].header.valueType = r.valueType;
        h.schemas[0].header.colKind = r.colKind;
        // The payload is a valid UInt64 column of one row, so the refusal comes from the altered
        // schema and not from short data.
        EXPECT_EQ(failureOf([&] { h.data(u32(1) + u64(1)); }), quorix(r.text));
    }
}

TEST(DecoderData, ColumnOfAnotherClassThanItsSchemaIsAnAssertion) {
    Harness h;
    h.header({{0, 0, "a"}});
    // Both types are 8 bytes wide, so the bytes alone would decode without a hint of the mix-up.
    // The comparison of the column's kind with the announced class is what catches it.
    h.schemas[0].header.valueType = 1;  // Int64 vector announced, UInt64 vector present
    EXPECT_EQ(failureOf([&] { h.data(u32(1) + u64(1)); }),
              fatal(assertionText("column->getKind() == ColumnT::KIND", 340,
                                  "Column 0 is a db::ColumnVector<long unsigned int>, but its "
                                  "schema announces a db::ColumnVector<long int>")));
    // The assertion comes before storage is touched: the column present has gained no row.
    EXPECT_EQ(h.column<db::ColumnVector<unsigned long>>(0).size(), 0u);
}

TEST(DecoderData, DataframeAndSchemasOfDifferentSizesAreAnAssertion) {
    Harness h;
    h.header({{0, 0, "a"}, {0, 0, "b"}});
    // The opposite of a second header: here a schema entry is missing for a column that exists.
    h.schemas.pop_back();
    EXPECT_EQ(failureOf([&] { h.data(u32(1) + u64(1)); }),
              fatal(assertionText("df->size() == _colSchemas.size()", 256,
                                  "Dataframe should have the same number of columns as we have "
                                  "read from the packet")));
}

TEST(DecoderData, DataBeforeAnyHeaderIsIgnored) {
    Harness h;
    h.data(std::string("\x03\x00\x00\x00\x01\x02", 6));
    // With no header there are no columns and no schemas, so their sizes agree and no assertion
    // fires; there is just nothing to decode.
    EXPECT_EQ(h.ctx().colIdx, 0u);
    EXPECT_EQ(h.df.size(), 0u);
}

TEST(DecoderData, BytesAfterTheLastColumnAreIgnoredAsAreLaterMessages) {
    Harness h;
    h.header({{0, 0, "n"}, {20, 2, "null"}});
    h.data(u32(1) + u64(42) + "junk!");
    EXPECT_EQ(h.ctx().colIdx, 2u);
    // The row count and the value take 12 bytes, the Null constant takes none, and the 5 bytes of
    // junk stay in the buffer without raising an error.
    EXPECT_EQ(h.in.remaining(), 5u);  // left unread
    // These 20 bytes would make a valid column. With the column index already at the end they are
    // not looked at, and the first column keeps its single row.
    h.data(u32(2) + u64(7) + u64(8));
    EXPECT_EQ(h.in.remaining(), 20u);  // not a byte of it is read
    ASSERT_EQ(h.column<db::ColumnVector<unsigned long>>(0).getRaw().size(), 1u);
    EXPECT_EQ(h.column<db::ColumnVector<unsigned long>>(0).getRaw()[0], 42u);
}

// ============================================================================================
// Resumption at chosen cut points
// ============================================================================================

// How far a column got when the message ended at `cut`: colProgress in its class's unit and
// the bytes left unread (only a cut inside a multi-byte element leaves any).
struct ProgressCase {
    // One message that ends at `cut`, with the state expected right after it.
    const char* what;
    ColumnHeader column;
    std::string stream;
    size_t cut;
    uint64_t progress;
    size_t unread;
};

TEST(DecoderResume, ColumnProgressAtCutPoints) {
    // The streams hold three rows each, five in the Bool case. The optional one has an 8-byte
    // bitmap, since three rows fill one 64-bit word, and junk in its null row.
    const std::string int64s = u32(3) + u64(static_cast<uint64_t>(-1L)) + u64(2) + u64(3);
    const std::string bools = u32(5) + std::string("\x01\x00\x01\x01\x00", 5);
    const std::string shortIds = u32(3) + std::string("\x01\x00\x02\x00\x03\x00", 6);
    const std::string optionalInt64s = u32(3) + wire::bitmap({true, false, true}) + u64(10) +
                                       u64(0xEEEE) + u64(30);
    const std::string strings = u32(3) + u32(1) + "a" + u32(2) + "bc" + u32(0);
    const std::string entities =
        u32(3) + u32(1) + u8(0) + u64(5) + u32(0) + u32(1) + u8(1) + u64(6);
    // Cuts are written as sums of the parts they pass. 4 + 12 in the Int64 stream is the count,
    // one whole element and half of the next, so progress is 1 and 4 bytes stay unread. 4 + 8 + 16
    // in the optional stream is count, bitmap and two rows, of which the null one counts as
    // progress too.
    const ProgressCase cases[] = {
        {"Int64 vector after its row count", {1, 0, "v"}, int64s, 4, 0, 0},
        {"Int64 vector after its first element", {1, 0, "v"}, int64s, 4 + 8, 1, 0},
        {"Int64 vector inside its second element (not a legal cut)", {1, 0, "v"}, int64s, 4 + 12,
         1, 4},
        {"Bool vector after 2 bytes", {4, 0, "v"}, bools, 4 + 2, 2, 0},
        {"2-byte ids inside the second element", {15, 0, "v"}, shortIds, 4 + 3, 1, 1},
        {"optional Int64 after the bitmap", {1, 1, "v"}, optionalInt64s, 4 + 8, 0, 0},
        {"optional Int64 after the null row", {1, 1, "v"}, optionalInt64s, 4 + 8 + 16, 2, 0},
        {"String vector after two rows", {3, 0, "v"}, strings, 4 + 5 + 6, 2, 0},
        {"String vector inside the second row's length", {3, 0, "v"}, strings, 4 + 5 + 2, 1, 2},
        {"entity lists after two lists", {7, 0, "v"}, entities, 4 + 13 + 4, 2, 0},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.header({c.column});
        h.data(c.stream.substr(0, c.cut));
        EXPECT_EQ(h.ctx().colIdx, 0u);
        EXPECT_EQ(h.ctx().colProgress, c.progress);
        EXPECT_EQ(h.in.remaining(), c.unread);
        EXPECT_TRUE(h.schemas[0].state.rowCountRead);
        // The row count is kept with the schema entry, so the next message can go on with rows
        // instead of reading it again. The extra 2 are for the Bool stream with its five rows.
        EXPECT_EQ(h.schemas[0].state.rowCount, 3u + (c.column.valueType == 4 ? 2 : 0));
    }
}

// A value cut inside its content bytes: the row or constant already holds it at full size
// (zero-filled where the bytes are still missing), and the pending copy points into it.
TEST(DecoderResume, StringRowSpanningThreeMessagesIsCompletedInPlace) {
    Harness h;
    h.header({{3, 0, "s"}, {0, 0, "n"}});
    const std::string twenty = "0123456789abcdefghij";
    const std::string stream =
        u32(3) + u32(2) + "ab" + u32(20) + twenty + u32(1) + "z" + u32(1) + u64(77);
    // The content of the second string begins at byte 14: the row count, the first row with its
    // length and two characters, and the second row's length.
    const size_t secondContent = 4 + 6 + 4;

    h.data(stream.substr(0, secondContent + 5));
    // The reference is held across the later messages on purpose: the same column is then seen
    // being completed, not replaced.
    const auto& rows = h.column<db::ColumnVector<std::string>>(0).getRaw();
    // Two rows of the three announced: a row is added when its length has been read.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], twenty.substr(0, 5) + std::string(15, '\0'));
    EXPECT_EQ(h.ctx().pendingDst, rows[1].data());
    EXPECT_EQ(h.ctx().pendingSize, 20u);
    EXPECT_EQ(h.ctx().pendingDone, 5u);
    EXPECT_EQ(h.ctx().colProgress, 2u);  // the cut row counts as finished

    // A message that does not finish the value must change nothing but its bytes and the count of
    // bytes done: 5 + 10 = 15 of 20.
    h.data(stream.substr(secondContent + 5, 10));  // only more of the same value
    EXPECT_EQ(rows[1], twenty.substr(0, 15) + std::string(5, '\0'));
    EXPECT_EQ(h.ctx().pendingDone, 15u);
    EXPECT_NE(h.ctx().pendingDst, nullptr);
    EXPECT_EQ(h.ctx().colIdx, 0u);

    // Starts with the last 5 characters. The copy has to end at the value's size and hand the rest
    // of the message to the normal row loop, which finds the third string and then column n.
    h.data(stream.substr(secondContent + 15));  // the rest, then the remaining rows and columns
    EXPECT_EQ(h.ctx().pendingDst, nullptr);
    EXPECT_EQ(h.ctx().colIdx, 2u);
    EXPECT_EQ(rows, (std::vector<std::string> {"ab", twenty, "z"}));
    EXPECT_EQ(h.column<db::ColumnVector<unsigned long>>(1).getRaw()[0], 77u);
}

TEST(DecoderResume, EmbeddingAndNodeIdRowsCutInsideTheirContent) {
    {
        SCOPED_TRACE("embedding");
        Harness h;
        h.header({{6, 0, "e"}});
        const std::string stream = u32(2) + u32(12) + wire::f32s({1.5f, -2.0f, 3.25f}) + u32(4) +
                                   wire::f32s({9.0f});
        // The first 8 bytes are the row count and the row's length. The 5 after them are the first
        // float and one byte of the second, which is why the first can be checked already.
        h.data(stream.substr(0, 8 + 5));
        const auto& rows = h.column<db::ColumnVector<Embedding>>(0).getRaw();
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 3u);
        EXPECT_EQ(rows[0][0], 1.5f);
        EXPECT_EQ(h.ctx().pendingDst, rows[0].data());
        EXPECT_EQ(h.ctx().pendingSize, 12u);
        EXPECT_EQ(h.ctx().pendingDone, 5u);
        h.data(stream.substr(8 + 5));
        EXPECT_EQ(floatsOf(rows[0]), (std::vector<float> {1.5f, -2.0f, 3.25f}));
        // The second row must land behind the first without disturbing it, although the first was
        // completed by a pending copy.
        EXPECT_EQ(floatsOf(rows[1]), (std::vector<float> {9.0f}));
        EXPECT_EQ(rows[1].data(), rows[0].data() + 3);  // back to back in the arena
    }
    {
        SCOPED_TRACE("node-ID list");
        Harness h;
        h.header({{5, 0, "ids"}});
        const std::string stream = u32(1) + u32(24) + wire::ids({1, 2, 3});
        // 11 content bytes are the first id and 3 bytes of the second, so the third id still has
        // its initial value.
        h.data(stream.substr(0, 8 + 11));
        const auto& rows = h.column<db::ColumnVector<NodeIdList>>(0).getRaw();
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 3u);
        EXPECT_EQ(rows[0][0].getValue(), 1u);
        EXPECT_EQ(rows[0][2].getValue(), ~uint64_t {0});  // not yet copied: still "no id"
        EXPECT_EQ(h.ctx().pendingDst, rows[0].data());
        EXPECT_EQ(h.ctx().pendingDone, 11u);
        h.data(stream.substr(8 + 11));  // only the rest of the value
        EXPECT_EQ(idsOf(rows[0]), (std::vector<uint64_t> {1, 2, 3}));
        EXPECT_EQ(h.ctx().pendingDst, nullptr);
        EXPECT_EQ(h.ctx().colIdx, 0u);  // the column is found complete by the next message
    }
}

// 65 rows need two bitmap words; row 64 is bit 0 of the second.
TEST(DecoderResume, BitmapCutAfterThreeBytesIsCompletedNotSetUpAgain) {
    Harness h;
    h.header({{1, 1, "o"}});
    std::vector<bool> present(65, false);
    present[0] = present[3] = present[64] = true;
    std::string stream = u32(65) + wire::bitmap(present);
    for (uint64_t r = 0; r < 65; ++r) {
        // Null rows send a value of their own, 0xBAD, so a row whose bit was misread shows up as a
        // wrong value as well as wrong presence.
        stream += u64(present[r] ? 1000 + r : 0xBAD);
    }
    h.data(stream.substr(0, 4 + 3));
    const auto& state = h.schemas[0].state;
    EXPECT_EQ(state.validityRows, 65u);
    ASSERT_EQ(state.validity.size(), 2u);
    EXPECT_EQ(h.ctx().pendingDst, state.validity.data());
    // Two words are 16 bytes, and the pending copy targets the bitmap itself. Setting the bitmap
    // up again on the next message would lose the three bytes already there.
    EXPECT_EQ(h.ctx().pendingSize, 16u);
    EXPECT_EQ(h.ctx().pendingDone, 3u);

    // Bit 64 sits in the last bytes of the bitmap, which arrive here; rows 0 and 3 depend on the
    // byte from the first message.
    h.data(stream.substr(4 + 3));
    const auto& rows = h.column<db::ColumnVector<std::optional<long>>>(0).getRaw();
    ASSERT_EQ(rows.size(), 65u);
    for (uint64_t r = 0; r < 65; ++r) {
        ASSERT_EQ(rows[r].has_value(), present[r]) << r;
        if (present[r]) {
            EXPECT_EQ(rows[r].value(), static_cast<long>(1000 + r));
        }
    }
}

// A row count near 2^32 must not wrap the bitmap's size to nothing: the rows would then read
// their validity bits past the bitmap's end.
TEST(DecoderResume, BitmapWordCountDoesNotWrapForTheLargestRowCounts) {
    EXPECT_EQ(net::proto::validityWordCount(0), 0u);
    EXPECT_EQ(net::proto::validityWordCount(64), 1u);
    EXPECT_EQ(net::proto::validityWordCount(65), 2u);
    // 0xFFFFFFC1 is the first count for which rounding up by adding 63 reaches 2^32, which is 0 in
    // 32 bits. The right answer is 0x3FFFFFF full words plus one for the remaining row.
    EXPECT_EQ(net::proto::validityWordCount(0xFFFFFFC1u), 0x4000000u);
    EXPECT_EQ(net::proto::validityWordCount(0xFFFFFFFFu), 0x4000000u);
}

// A constant cut inside its value is complete once the copy is: decoding moves on to the next
// column at once, and the next message first finishes the value in place.
TEST(DecoderResume, StringConstantsCutInsideTheirValue) {
    for (bool optional : {false, true}) {
        SCOPED_TRACE(optional ? "optional String constant" : "String constant");
        Harness h;
        h.header({{3, static_cast<uint8_t>(optional ? 3 : 2), "c"}, {4, 0, "b"}});
        const std::string presence = optional ? u8(1) : "";
        const std::string stream = presence + u32(5) + "hello" + u32(1) + u8(1);
        // Ends the message after the optional presence byte, the length and the letters "he".
        const size_t cut = presence.size() + 4 + 2;
        h.data(stream.substr(0, cut));
        // Points at the string inside the column, so that the value, the target of the pending
        // copy and the later completion are all checked on the same object.
        const std::string* value = nullptr;
        if (optional) {
            auto& c = h.column<db::ColumnConst<std::optional<std::string>>>(0);
            ASSERT_TRUE(c.getRaw().has_value());
            value = &*c.getRaw();
            EXPECT_EQ(c.size(), 1u);
        } else {
            auto& c = h.column<db::ColumnConst<std::string>>(0);
            value = &c.getRaw();
            EXPECT_EQ(c.size(), 1u);
        }
        EXPECT_EQ(*value, std::string("he\0\0\0", 5));
        // The column index has moved on while three letters are missing. Code that takes the index
        // as proof of a complete value also has to look at the pending copy.
        EXPECT_EQ(h.ctx().colIdx, 1u);
        EXPECT_EQ(h.ctx().colProgress, 0u);
        EXPECT_EQ(h.ctx().pendingDst, value->data());
        EXPECT_EQ(h.ctx().pendingDone, 2u);

        // The message begins with "llo", which belongs to the constant, and goes on with the Bool
        // column.
        h.data(stream.substr(cut));
        EXPECT_EQ(*value, "hello");
        EXPECT_EQ(h.ctx().colIdx, 2u);
        EXPECT_EQ(h.column<db::ColumnVector<db::CustomBool>>(1).getRaw().at(0).getByte(), 1u);
    }
}

// The cursor stack holds one cursor per open list while a message ends inside a nested list.
TEST(DecoderResume, ListCursorStackDepthAtCutsInsideNestedLists) {
    const std::vector<Item> items = {
        wire::int64Item(1),
        wire::listItem({wire::boolItem(1), wire::listItem({wire::stringItem("abcdef"),
                                                           wire::int64Item(2)})}),
        wire::doubleItem(3.5),
    };
    // Offsets into the List constant's stream, counted by hand from the element sizes.
    const size_t afterCounts = 8;
    // An Int64 or Double element is a tag and 8 bytes, opening a list is a tag and two 4-byte
    // counts, a Bool is 2 bytes and a string is a tag, a 4-byte length and its characters. The
    // positions come to 8, 17, 26, 28, 37, 45 and 57.
    const size_t afterFirst = afterCounts + 9;
    const size_t afterMiddleOpen = afterFirst + 9;
    const size_t afterBool = afterMiddleOpen + 2;
    const size_t afterInnerOpen = afterBool + 9;
    const size_t insideString = afterInnerOpen + 5 + 3;
    const size_t afterInner = afterInnerOpen + 5 + 6 + 9;
    const struct {
        const char* what;
        size_t cut;
        // `depth` is the expected number of open lists. The last case drops straight from 3 to 1:
        // the inner list's last element is also the end of the middle list, so both cursors are
        // gone before the decoder waits.
        size_t depth;
        bool pending;
    } cases[] = {
        {"after the counts", afterCounts, 1, false},
        {"after the first element", afterFirst, 1, false},
        {"after opening the middle list", afterMiddleOpen, 2, false},
        {"between the middle list's elements", afterBool, 2, false},
        {"after opening the inner list", afterInnerOpen, 3, false},
        {"inside the inner list's string", insideString, 3, true},
        {"after the inner list's last element", afterInner, 1, false},
    };
    Stream s;
    s.fixed(u32(3) + u32(wire::valueBytes(items)));
    wire::putItems(s, items);
    // Checks the hand count against the real encoding: the Double after the middle list takes the
    // last 9 of 66 bytes.
    ASSERT_EQ(s.size(), afterInner + 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.header({{8, 2, "list"}, {0, 0, "n"}});
        const std::string stream = s.bytes() + u32(1) + u64(5);
        h.data(stream.substr(0, c.cut));
        EXPECT_EQ(h.ctx().colIdx, 0u);
        // For a List constant, progress 1 means that its two counts have been read and the
        // elements are under way, whichever level they are on.
        EXPECT_EQ(h.ctx().colProgress, 1u);
        EXPECT_EQ(h.ctx().listCursors.size(), c.depth);
        EXPECT_EQ(h.ctx().pendingDst != nullptr, c.pending);
        h.data(stream.substr(c.cut));
        EXPECT_TRUE(h.ctx().listCursors.empty());
        EXPECT_EQ(h.ctx().colIdx, 2u);
        expectList(h.column<db::ColumnConst<db::ListView>>(0).getRaw(), items);
        EXPECT_EQ(h.column<db::ColumnVector<unsigned long>>(1).getRaw().at(0), 5u);
    }
}

// Row i of a ListElement column is the outer list's element i; a row whose string is cut is
// stored before the decoder waits.
TEST(DecoderResume, ListElementRowsAreStoredAsTheOuterElementsAreWritten) {
    const std::vector<Item> rows = {wire::stringItem("xyz"),
                                    wire::listItem({wire::int64Item(4), wire::int64Item(5)}),
                                    wire::uint64Item(6)};
    Stream s;
    s.fixed(u32(3));
    s.fixed(u32(wire::valueBytes(rows)));
    wire::putItems(s, rows);
    // Byte 14 is after the first letter of "xyz". The other cut, byte 34, is after the first of
    // the nested list's two elements.
    const size_t insideString = 8 + 5 + 1;
    const size_t insideNested = 8 + 5 + 3 + 9 + 9;
    for (size_t cut : {insideString, insideNested}) {
        SCOPED_TRACE(cut);
        Harness h;
        h.header({{11, 0, "rows"}});
        h.data(s.bytes().substr(0, cut));
        const auto& column = h.column<db::ColumnVector<db::ListElementView>>(0).getRaw();
        // The column has its three rows from the start, so it can be looked at while elements are
        // still missing.
        ASSERT_EQ(column.size(), 3u);
        EXPECT_EQ(column[0].getTagByte(), 4u);
        EXPECT_EQ(column[2].ptr, nullptr);  // not written yet
        // Inside the string just the outer list is open; inside the nested list its cursor is on
        // the stack as well.
        EXPECT_EQ(h.ctx().listCursors.size(), cut == insideNested ? 2u : 1u);
        h.data(s.bytes().substr(cut));
        EXPECT_EQ(h.ctx().colIdx, 1u);
        for (size_t i = 0; i < rows.size(); ++i) {
            expectItem(column[i], rows[i], fmt::format("row {}", i));
        }
    }
}

// The entry count of the list being filled is remembered, so a message may end right after it
// or between two entries; either way the list resumes with its next entry.
TEST(DecoderResume, EntityListCutAfterItsCountOrBetweenEntries) {
    const Entries first = {{0, 11}, {1, 12}, {0, 13}, {2, 14}, {0, 15}};
    std::string stream = u32(2) + u32(5);
    for (const auto& [kind, id] : first) {
        stream += u8(kind) + u64(id);
    }
    stream += u32(1) + u8(0) + u64(99);
    const struct {
        const char* what;
        size_t cut;
        size_t entriesSoFar;
    } cases[] = {
        {"right after the first list's count", 8, 0},
        {"between the third and fourth entry", 8 + 27, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.header({{7, 0, "e"}});
        h.data(stream.substr(0, c.cut));
        const auto& lists = h.column<db::ColumnVector<db::EntityList>>(0).getRaw();
        EXPECT_EQ(h.ctx().colProgress, 0u);
        // The count stays set while the list is unfinished. Without it the next bytes, an entry's
        // kind and part of its id, would be taken for a new count.
        EXPECT_EQ(h.ctx().entityCount, std::optional<uint32_t>(5));
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(lists[0].size(), c.entriesSoFar);
        h.data(stream.substr(c.cut));
        EXPECT_EQ(h.ctx().colIdx, 1u);
        // Cleared once the last list is full; a value left here would be used for the next entity
        // column.
        EXPECT_FALSE(h.ctx().entityCount.has_value());
        EXPECT_EQ(entriesOf(lists[0]), first);
        EXPECT_EQ(entriesOf(lists[1]), (Entries {{0, 99}}));
    }
}

// A row count of 0 is a count: the column must not take its value-byte count for the row count
// when a message ends right after it.
TEST(DecoderResume, EmptyListElementColumnCutAfterItsRowCount) {
    Harness h;
    h.header({{11, 0, "rows"}, {0, 0, "n"}});
    h.data(u32(0));
    // The flag is what tells a count of 0 that was read from a count still to be read, since
    // rowCount is 0 in both cases.
    EXPECT_TRUE(h.schemas[0].state.rowCountRead);
    EXPECT_EQ(h.schemas[0].state.rowCount, 0u);
    EXPECT_EQ(h.ctx().colIdx, 0u);
    EXPECT_EQ(h.ctx().colProgress, 0u);
    // The first 4 bytes are the value-byte count of the empty column. Taken for a row count they
    // would shift everything after them, and column n would not end up with its one row of 9.
    h.data(u32(0) + u32(1) + u64(9));
    EXPECT_EQ(h.ctx().colIdx, 2u);
    EXPECT_EQ(h.column<db::ColumnVector<db::ListElementView>>(0).size(), 0u);
    ASSERT_EQ(h.column<db::ColumnVector<unsigned long>>(1).size(), 1u);
    EXPECT_EQ(h.column<db::ColumnVector<unsigned long>>(1).getRaw()[0], 9u);
}

// A dataframe may end (CHUNK_END) while a column is half decoded; after the driver's reset the
// next dataframe starts from its first column, and every vector reads its row count afresh.
TEST(DecoderResume, ResetBetweenDataframesStartsAfresh) {
    Harness h;
    h.header({{0, 0, "n"}, {20, 2, "null"}, {7, 0, "e"}, {8, 2, "list"}, {3, 1, "s"}});
    // Dataframe 1 stops inside the entity list's first list, right after its count.
    h.data(u32(2) + u64(1) + u64(2) + u32(1) + u32(3));
    // The first column took 12 bytes and the Null constant none, so decoding stands in the entity
    // column with three entries announced and none delivered.
    EXPECT_EQ(h.ctx().colIdx, 2u);
    EXPECT_TRUE(h.ctx().entityCount.has_value());
    h.endDataframe();
    EXPECT_EQ(h.ctx().colIdx, 0u);
    EXPECT_FALSE(h.ctx().entityCount.has_value());
    EXPECT_EQ(h.columnAt(1)->size(), 0u);  // cleared with the dataframe

    // Dataframe 2 stops inside a nested list's string: a pending copy and two open cursors.
    Stream s2;
    s2.fixed(u32(1) + u64(10));
    s2.fixed(u32(0));
    s2.fixed(u32(1) + u32(16));
    wire::putItems(s2, {wire::listItem({wire::stringItem("abc")})});
    // Leaves out the last letter of "abc", so the dataframe ends with the string copy unfinished
    // inside the nested list.
    h.data(s2.bytes().substr(0, s2.size() - 1));
    EXPECT_EQ(h.ctx().colIdx, 3u);
    EXPECT_EQ(h.ctx().listCursors.size(), 2u);
    EXPECT_NE(h.ctx().pendingDst, nullptr);
    h.endDataframe();
    EXPECT_EQ(h.ctx().colIdx, 0u);
    EXPECT_EQ(h.ctx().colProgress, 0u);
    // The pending target must go with the dataframe: it points into list storage of the columns
    // that were just given up, and the next message would be copied there.
    EXPECT_EQ(h.ctx().pendingDst, nullptr);
    EXPECT_EQ(h.ctx().pendingSize, 0u);
    EXPECT_EQ(h.ctx().pendingDone, 0u);
    EXPECT_TRUE(h.ctx().listCursors.empty());

    // Dataframe 3 in full, with other row counts than before.
    const Frame frame = {
        fixedVector<unsigned long>(0, 8, {7, 8, 9}, "n"),
        nullConstant("null"),
        entityVector({{{1, 5}}}, "e"),
        listConstant({wire::boolItem(0)}, "list"),
        optionalStringVector({std::nullopt, "q"}, "s"),
    };
    // The frame lists the same columns as the header sent at the top, which is not repeated; a new
    // dataframe reuses the columns.
    const Stream s3 = streamOf(frame);
    decodeAndCheck(h, frame, s3, {});
}

// ============================================================================================
// Hostile inputs
// ============================================================================================

struct HostileCase {
    const char* what;
    std::vector<ColumnHeader> columns;
    std::string stream;
    Failure expected;
};

// Just the elements, without the counts in front, so a case can put counts of its own before a
// valid body.
std::string listBody(const std::vector<Item>& items) {
    Stream s;
    wire::putItems(s, items);
    return s.bytes();
}

std::string badEmbedding(uint32_t b) {
    return fmt::format(
        "Invalid embedding byte length {}: not a multiple of 4 (the size of a float)", b);
}

std::string badNodeIds(uint32_t b) {
    return fmt::format(
        "Invalid node-ID list byte length {}: not a multiple of 8 (the size of an id)", b);
}

TEST(DecoderHostile, RefusedValuesWithTheirTexts) {
    const std::string tooDeep = "List value nested deeper than 64 levels";
    // Each stream goes in as a single message, and both class and text of the exception are
    // compared. The bad lengths come with their bytes, so it is the length that is refused and not
    // missing data. An unknown tag is a FatalException, the others are QuorixExceptions.
    const HostileCase cases[] = {
        {"embedding row of 6 bytes", {{6, 0, "e"}}, u32(1) + u32(6) + std::string(6, 'x'),
         quorix(badEmbedding(6))},
        {"optional embedding row of 2 bytes", {{6, 1, "e"}},
         u32(1) + wire::bitmap({true}) + u32(2) + "xx", quorix(badEmbedding(2))},
        {"embedding constant of 5 bytes", {{6, 2, "e"}}, u32(5) + "xxxxx", quorix(badEmbedding(5))},
        {"optional embedding constant of 7 bytes", {{6, 3, "e"}}, u8(1) + u32(7) + "xxxxxxx",
         quorix(badEmbedding(7))},
        {"embedding element of 3 bytes in a List constant", {{8, 2, "l"}},
         u32(1) + u32(16) + u8(5) + u32(3) + "xxx", quorix(badEmbedding(3))},
        {"embedding element of 1 byte in a ListElement row", {{11, 0, "l"}},
         u32(1) + u32(16) + u8(5) + u32(1) + "x", quorix(badEmbedding(1))},
        {"node-ID list of 12 bytes", {{5, 0, "ids"}}, u32(1) + u32(12) + std::string(12, 'x'),
         quorix(badNodeIds(12))},
        {"node-ID list of 7 bytes after a good one", {{5, 0, "ids"}},
         u32(2) + u32(8) + u64(1) + u32(7) + std::string(7, 'x'), quorix(badNodeIds(7))},
        {"List constant nested 65 levels", {{8, 2, "l"}},
         u32(1) + u32(16) + listBody({wire::nestedLists(64, 1)}), quorix(tooDeep)},
        {"ListElement row nested 65 levels", {{11, 0, "l"}},
         u32(1) + u32(16) + listBody({wire::nestedLists(64, 1)}), quorix(tooDeep)},
        {"tag 7 in a List constant", {{8, 2, "l"}}, u32(1) + u32(8) + u8(7) + u64(0),
         fatal("Unknown ListBufferTypeTag.")},
        {"tag 255 in a nested list of a ListElement row", {{11, 0, "l"}},
         u32(1) + u32(16) + u8(6) + u32(1) + u32(8) + u8(255) + u64(0),
         fatal("Unknown ListBufferTypeTag.")},
        {"entity entry cut after its kind and 7 id bytes", {{7, 0, "e"}},
         u32(1) + u32(1) + u8(0) + std::string(7, '\x01'),
         quorix("Entity List Entry can't be broken up across packet/buffer boundaries")},
        {"entity entry cut after its kind byte", {{7, 0, "e"}},
         u32(1) + u32(2) + u8(0) + u64(1) + u8(1),
         quorix("Entity List Entry can't be broken up across packet/buffer boundaries")},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.header(c.columns);
        EXPECT_EQ(failureOf([&] { h.data(c.stream); }), c.expected);
    }
}

// 64 levels are accepted: the outer list is level 1.
TEST(DecoderHostile, SixtyFourLevelsOfListsAreAccepted) {
    // nestedLists(63, 42) inside the outer list makes 64 levels, one less than the refused cases
    // above build with 64.
    const std::vector<Item> items = {wire::nestedLists(63, 42)};
    // Both ways to send a list are tried, the List constant and the ListElement rows, as the limit
    // has to count the outer list the same way in each.
    for (uint32_t valueType : {8u, 11u}) {
        SCOPED_TRACE(valueType);
        Harness h;
        const Frame frame = {valueType == 8 ? listConstant(items, "l")
                                            : listElementVector(items, "l")};
        h.header(headersOf(frame));
        decodeAndCheck(h, frame, streamOf(frame), {});
    }
}

// V counts the values' bytes in list storage, tags excluded. A larger V only leaves room unused;
// a smaller one is refused by the list's write cursor before anything is written past its room.
TEST(DecoderHostile, ListValueByteCounts) {
    // In the outer list the Int64 and the Double count 8 bytes each and the nested list 16,
    // whatever it holds, which gives 32. The nested list counts for itself: 1 for the Bool and 16
    // for the string, so 17.
    const std::vector<Item> items = {
        wire::int64Item(-7),
        wire::listItem({wire::boolItem(1), wire::stringItem("hi")}),
        wire::doubleItem(0.5),
    };
    ASSERT_EQ(wire::valueBytes(items), 32u);
    ASSERT_EQ(wire::valueBytes(items[1].items), 17u);
    const std::string body = listBody(items);
    const std::string nestedCounts = u8(6) + u32(2) + u32(17);
    for (uint32_t v : {32u, 40u}) {
        SCOPED_TRACE(v);
        Harness h;
        h.header({{8, 2, "l"}});
        // With 40 announced, 8 bytes more than needed, the same list must come out and the column
        // must still end where the elements end.
        h.data(u32(3) + u32(v) + body);
        EXPECT_EQ(h.ctx().colIdx, 1u);
        expectList(h.column<db::ColumnConst<db::ListView>>(0).getRaw(), items);
    }
    const struct {
        const char* what;
        uint32_t valueType;
        std::string stream;
    } refused[] = {
        {"outer V one short", 8, u32(3) + u32(31) + body},
        {"nested V one short", 8, [&] {
             std::string b = body;
             // Finds the nested list's opening bytes in the valid body and replaces its 17 by 16.
             // The outer count stays at the right 32, so the refusal has to come from the nested
             // list.
             const size_t at = b.find(nestedCounts);
             return u32(3) + u32(32) + b.replace(at, nestedCounts.size(), u8(6) + u32(2) + u32(16));
         }()},
        {"ListElement rows with V one short", 11, u32(3) + u32(31) + body},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        Harness h;
        h.header({{r.valueType, static_cast<uint8_t>(r.valueType == 8 ? 2 : 0), "l"}});
        const Failure f = failureOf([&] { h.data(r.stream); });
        EXPECT_EQ(f.type, "QuorixException");
        // Compared by its beginning alone, because the rest of the text is not fixed by this test.
        EXPECT_TRUE(f.text.starts_with("List value overrun")) << f.text;
    }
}

// ============================================================================================
// One frame of every column family, cut at every legal point
// ============================================================================================

Frame everyFamilyFrame() {
    const std::string longText(40, 'L');
    // 70 rows take two bitmap words, so the cut sweep also splits a bitmap of 16 bytes. Rows 0, 3,
    // 6 and so on are null.
    std::vector<std::optional<uint64_t>> manyBools;
    for (uint64_t r = 0; r < 70; ++r) {
        manyBools.push_back(r % 3 == 0 ? std::nullopt : std::optional<uint64_t>(r % 2));
    }
    // Columns without rows, empty strings and absent constants stand between filled ones, because
    // a column that takes few or no bytes is where a wrong step to the next column would show. The
    // plain column at the end catches a stream that has slipped.
    return {
        fixedVector<unsigned long>(0, 8, {1, ~uint64_t {0}, 42}, "u64"),
        fixedVector<long>(1, 8, {static_cast<uint64_t>(-5L), 6}, "i64"),
        fixedVector<double>(2, 8, {std::bit_cast<uint64_t>(2.5), std::bit_cast<uint64_t>(-0.0)},
                            "f64"),
        fixedVector<db::CustomBool>(4, 1, {1, 0, 1, 1, 0}, "bool"),
        fixedVector<db::ValueType>(9, 1, {4, 1, 200}, "vtype"),
        fixedVector<db::ID<unsigned short, 4>>(15, 2, {7, 65534}, "id4"),
        fixedVector<db::ID<unsigned int, 6>>(17, 4, {3, 0xFFFFFFF0}, "id6"),
        fixedVector<db::TemplateCommitHash<1>>(19, 8, {0x1122334455667788u}, "commit"),
        fixedVector<unsigned long>(0, 8, {}, "no rows"),
        optionalFixedVector<long>(1, 8, {10, std::nullopt, 30}, "opt i64"),
        optionalFixedVector<double>(2, 8, {std::nullopt, std::bit_cast<uint64_t>(1.25)}, "opt f64"),
        optionalFixedVector<db::CustomBool>(4, 1, manyBools, "opt bool"),
        optionalFixedVector<long>(1, 8, {}, "no opt rows"),
        optionalStringVector({}, "no opt strings"),
        stringVector({"ab", "", longText, "x"}, "str"),
        optionalStringVector({"hello", std::nullopt, "", longText}, "opt str"),
        embeddingVector({{1.5f, -2.0f}, {}, {3.0f}}, "emb"),
        optionalEmbeddingVector({std::nullopt, std::vector<float> {0.25f, 0.5f}}, "opt emb"),
        nodeIdVector({{1, 2, 3}, {}}, "ids"),
        entityVector({{{0, 5}, {1, 6}, {0, 7}, {2, 8}}, {}, {{0, 9}}}, "entities"),
        entityVector({}, "no entities"),
        nullConstant("null"),
        listElementVector({}, "no list rows"),
        listElementVector({wire::int64Item(-5), wire::stringItem("hi"),
                           wire::listItem({wire::boolItem(1), wire::embeddingItem({1.0f, 2.0f}),
                                           wire::listItem({})}),
                           wire::doubleItem(2.5)},
                          "rows"),
        listConstant({wire::uint64Item(3),
                      wire::listItem({wire::boolItem(0), wire::stringItem("abc")}),
                      wire::embeddingItem({}), wire::stringItem("")},
                     "list"),
        scalarConstant<unsigned long>(0, 8, 123, "c u64"),
        scalarConstant<long>(1, 8, static_cast<uint64_t>(-9L), "c i64"),
        scalarConstant<double>(2, 8, std::bit_cast<uint64_t>(6.75), "c f64"),
        scalarConstant<db::CustomBool>(4, 1, 1, "c bool"),
        listConstant({}, "empty list"),
        stringConstant("constant text", false, "c str"),
        stringConstant(longText, false, "c long str"),
        stringConstant("", false, "c empty str"),
        embeddingConstant(std::vector<float> {4.0f, 5.0f}, false, "c emb"),
        embeddingConstant(std::vector<float> {}, false, "c empty emb"),
        optionalScalarConstant<unsigned long>(0, 8, 77, "o u64"),
        optionalScalarConstant<double>(2, 8, std::nullopt, "o f64 null"),
        optionalScalarConstant<db::CustomBool>(4, 1, 0, "o bool"),
        stringConstant(std::optional<std::string>("maybe"), true, "o str"),
        stringConstant(std::nullopt, true, "o str null"),
        embeddingConstant(std::vector<float> {7.0f}, true, "o emb"),
        embeddingConstant(std::nullopt, true, "o emb null"),
        fixedVector<unsigned long>(0, 8, {5, 6}, "last"),
    };
}

// `rounds` sets of cuts, each taking every one of `all` with probability `take`; a fixed seed
// gives the same sets every run.
std::vector<std::vector<size_t>> randomCutSets(const std::vector<size_t>& all, uint32_t seed,
                                               int rounds, double take) {
    std::mt19937 random(seed);
    std::bernoulli_distribution taken(take);
    std::vector<std::vector<size_t>> sets(static_cast<size_t>(rounds));
    for (std::vector<size_t>& cuts : sets) {
        // Runs through the cuts in their given order, so each set keeps that order. A set may come
        // out empty, which means the stream is sent whole.
        for (size_t cut : all) {
            if (taken(random)) {
                cuts.push_back(cut);
            }
        }
    }
    return sets;
}

// Keeps the frame and its encoded stream for one test. gtest builds a new fixture object for every
// TEST_F, so SetUp encodes the frame anew each time.
class DecoderCutSweep : public ::testing::Test {
protected:
    void SetUp() override {
        frame = everyFamilyFrame();
        stream = streamOf(frame);
    }
    // Decodes the frame split at `cuts`; true when every column came out as written.
    bool decodesAlike(const std::vector<size_t>& cuts) {
        // A new decoder for each set of cuts, so a failure comes from these cuts and not from what
        // an earlier run left behind.
        Harness h;
        h.header(headersOf(frame));
        decodeAndCheck(h, frame, stream, cuts);
        // HasFailure() covers the whole test so far and not just this run, so callers stop at the
        // first false.
        return !HasFailure();
    }

    Frame frame;
    Stream stream;
};

TEST_F(DecoderCutSweep, WholeStreamAndEveryOneLegalCut) {
    // The uncut stream goes first: if that fails, the cause is in the decoding itself and not in
    // resuming.
    ASSERT_TRUE(decodesAlike({}));
    for (size_t cut : stream.cuts()) {
        SCOPED_TRACE(fmt::format("cut at {} of {}", cut, stream.size()));
        // The ASSERT ends the sweep at the first bad cut, whose position is in the trace.
        ASSERT_TRUE(decodesAlike({cut}));
    }
}

TEST_F(DecoderCutSweep, EveryLegalCutAtOnceAndRandomSets) {
    const std::vector<size_t> all = stream.cuts();
    {
        SCOPED_TRACE("every legal cut at once");
        // The other extreme: messages as short as the format allows, so state is saved and
        // restored between nearly all pieces.
        ASSERT_TRUE(decodesAlike(all));
    }
    const auto sets = randomCutSets(all, 20240611, 200, 0.2);
    for (size_t round = 0; round < sets.size(); ++round) {
        SCOPED_TRACE(fmt::format("round {}: {} cuts", round, sets[round].size()));
        ASSERT_TRUE(decodesAlike(sets[round]));
    }
}

// The same frame twice in one decoder, with the driver's end-of-dataframe steps between: every
// column's state starts over (row counts, bitmaps, the Null constant's row).
TEST_F(DecoderCutSweep, SecondDataframeAfterResetDecodesAlike) {
    Harness h;
    // Sent once for the three dataframes. The order of many cuts, none, many checks that state
    // left by a resumed run does not leak into a whole one, and the other way round.
    h.header(headersOf(frame));
    decodeAndCheck(h, frame, stream, stream.cuts());
    h.endDataframe();
    decodeAndCheck(h, frame, stream, {});
    h.endDataframe();
    decodeAndCheck(h, frame, stream, stream.cuts());
}

// ============================================================================================
// Columnar output: strings and optional numbers straight into contiguous buffers
// ============================================================================================

// The rows the decoder wrote columnar for column `i`: strings by their offsets into the
// characters, null where the validity bitmap says so; the dataframe's own column stays empty.
std::vector<std::optional<std::string>> columnarStrings(const Harness& h, size_t i, bool optional) {
    const net::proto::DfColumnState& st = h.schemas.at(i).state;
    // The state holds one of several columnar forms. get_if gives null for another form, which is
    // recorded as a failure and answered with no rows, so the reading below does not go through a
    // null pointer.
    const auto* c = std::get_if<net::proto::ColumnarStrings>(&st.columnar);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(h.columnAt(i)->size(), 0u);
    std::vector<std::optional<std::string>> rows;
    if (c == nullptr) {
        return rows;
    }
    const net::proto::ColumnarOffsets& offsets = c->offsets;
    // Row r lies between offsets r and r + 1, so there is one offset more than there are rows. The
    // rows "ab", "" and "x" have the offsets 0, 2, 2 and 3.
    for (size_t r = 0; r < offsets.rowCount(); ++r) {
        // Row r is bit r % 64 of word r / 64, with 1 for present; row 70 is bit 6 of word 1. The
        // bitmap is consulted for optional columns alone.
        if (optional && ((st.validity[r / 64] >> (r % 64)) & 1u) == 0) {
            rows.emplace_back(std::nullopt);
            continue;
        }
        // Offsets live in one of two vectors, with `wide` saying which. The 32-bit ones are
        // emptied when the column widens, so reading the wrong vector would run past its end.
        const int64_t begin = offsets.wide ? offsets.offsets64[r] : offsets.offsets32[r];
        const int64_t end = offsets.wide ? offsets.offsets64[r + 1] : offsets.offsets32[r + 1];
        rows.emplace_back(std::string(c->chars.data() + begin, static_cast<size_t>(end - begin)));
    }
    return rows;
}

std::vector<std::optional<uint64_t>> columnarValues(const Harness& h, size_t i) {
    const net::proto::DfColumnState& st = h.schemas.at(i).state;
    const auto* c = std::get_if<net::proto::ColumnarNumbers>(&st.columnar);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(h.columnAt(i)->size(), 0u);
    std::vector<std::optional<uint64_t>> rows;
    // A null row has its slot in `values` too, so r indexes values and validity bits alike. The
    // slot's content is ignored when the bit is 0.
    for (size_t r = 0; c != nullptr && r < c->values.size(); ++r) {
        const bool present = ((st.validity[r / 64] >> (r % 64)) & 1u) != 0;
        rows.push_back(present ? std::optional<uint64_t>(c->values[r]) : std::nullopt);
    }
    return rows;
}

std::vector<Entries> columnarEntities(const Harness& h, size_t i) {
    const auto* c = std::get_if<net::proto::ColumnarEntityLists>(&h.schemas.at(i).state.columnar);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(h.columnAt(i)->size(), 0u);
    std::vector<Entries> lists;
    if (c == nullptr) {
        return lists;
    }
    // Kinds and ids are kept in two parallel arrays under one set of offsets, so entry e of a list
    // is types[e] with ids[e].
    EXPECT_EQ(c->types.size(), c->ids.size());
    for (size_t r = 0; r < c->offsets.rowCount(); ++r) {
        // Added before the entries are read, so a list without entries still gives a row.
        Entries& list = lists.emplace_back();
        for (int64_t e = c->offsets.offsets32[r]; e < c->offsets.offsets32[r + 1]; ++e) {
            list.emplace_back(static_cast<uint8_t>(c->types[static_cast<size_t>(e)]),
                              c->ids[static_cast<size_t>(e)]);
        }
    }
    return lists;
}

// Embeddings decoded columnar: offsets count floats.
std::vector<std::optional<std::vector<float>>> columnarFloats(const Harness& h, size_t i,
                                                              bool optional) {
    const net::proto::DfColumnState& st = h.schemas.at(i).state;
    const auto* c = std::get_if<net::proto::ColumnarEmbeddings>(&st.columnar);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(h.columnAt(i)->size(), 0u);
    std::vector<std::optional<std::vector<float>>> rows;
    for (size_t r = 0; c != nullptr && r < c->offsets.rowCount(); ++r) {
        if (optional && ((st.validity[r / 64] >> (r % 64)) & 1u) == 0) {
            rows.emplace_back(std::nullopt);
            continue;
        }
        // Creates the row as present but without floats, which keeps an empty embedding distinct
        // from a null one.
        std::vector<float>& floats = rows.emplace_back(std::in_place).value();
        for (int32_t f = c->offsets.offsets32[r]; f < c->offsets.offsets32[r + 1]; ++f) {
            float value;
            // The floats are stored as raw bytes while the offsets count floats, hence the factor
            // of 4. memcpy reads them without assuming that the buffer is aligned for float or
            // holds float objects.
            std::memcpy(&value, c->floatBytes.data() + sizeof(float) * static_cast<size_t>(f),
                        sizeof(float));
            floats.push_back(value);
        }
    }
    return rows;
}

// An element as the fuzz target's agreement check writes it (fuzz/ColumnarAgreement.h).
void appendItemBytes(std::string& bytes, const Item& item) {
    // Writes a 4-byte length and then the bytes. With the length in front, neighbouring strings
    // cannot run together: "ab" followed by "" differs from "a" followed by "b".
    const auto counted = [&](const char* data, size_t size) {
        const auto length = static_cast<uint32_t>(size);
        bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
        bytes.append(data, size);
    };
    bytes.push_back(static_cast<char>(item.tag));
    switch (item.tag) {
        case 0:
        case 1:
        case 2: bytes.append(reinterpret_cast<const char*>(&item.scalar), 8); break;
        // Reduced to 0 or 1, so that two Bools that are both true give the same byte.
        case 3: bytes.push_back(item.scalar != 0 ? 1 : 0); break;
        case 4: counted(item.text.data(), item.text.size()); break;
        case 5:
            counted(reinterpret_cast<const char*>(item.floats.data()),
                    item.floats.size() * sizeof(float));
            break;
        default: {
            // A list is its tag, its element count and then its elements by recursion. The count
            // keeps lists of different shape but equal leaves apart.
            const auto count = static_cast<uint32_t>(item.items.size());
            bytes.append(reinterpret_cast<const char*>(&count), sizeof(count));
            for (const Item& nested : item.items) {
                appendItemBytes(bytes, nested);
            }
        }
    }
}

// The rows of list values decoded columnar for column `i`, each as appendItemBytes writes it.
std::vector<std::string> columnarListRows(const Harness& h, size_t i) {
    const auto* c =
        std::get_if<net::proto::ColumnarListValues>(&h.schemas.at(i).state.columnar);
    if (c == nullptr) {
        // Another columnar form gives no rows, which differs from the expected rows of a filled
        // column. For an empty list column the two look the same here.
        return {};
    }
    const fuzzing::agreement_detail::ColumnarListReader reader(*c);
    std::vector<std::string> rows;
    for (uint64_t r = 0; r < h.schemas.at(i).state.rowCount; ++r) {
        // The row count comes from the column state, and each row is written into a new string of
        // its own, so a difference can be pinned to one row.
        reader.appendElement(rows.emplace_back(), 0, r);
    }
    return rows;
}

class DecoderColumnarSweep : public ::testing::Test {
protected:
    void SetUp() override {
        // The positions matter: decodesAlike() refers to these columns by the numbers 0 to 11. The
        // data come from the members declared at the end of the class, which are initialized
        // before SetUp runs.
        frame = {stringVector(texts, "s"),
                 optionalStringVector(optionalTexts, "os"),
                 optionalFixedVector<long>(1, 8, numbers, "oi"),
                 optionalFixedVector<double>(2, 8, {}, "of empty"),
                 fixedVector<unsigned long>(0, 8, {5, 6}, "u"),
                 optionalFixedVector<db::CustomBool>(4, 1, {1, std::nullopt, 0}, "ob"),
                 stringVector({}, "s empty"),
                 entityVector(entities, "entities"),
                 embeddingVector(embeddings, "emb"),
                 optionalEmbeddingVector(optionalEmbeddings, "opt emb"),
                 listElementVector(listRows, "lists"),
                 listElementVector({}, "no lists")};
        stream = streamOf(frame);
    }

    // Decodes the frame, split at `cuts`, with columnar output: the string and optional number
    // columns come out in their buffers, the others in their columns as always.
    bool decodesAlike(const std::vector<size_t>& cuts) {
        Harness h(CAPACITY);
        // Switched on before the header is decoded, so the setting is in place when the columns
        // are created.
        h.decoder.setColumnarOutput(true);
        h.header(headersOf(frame));
        for (const std::string& part : wire::splitAt(stream.bytes(), capped(cuts))) {
            h.data(part);
        }
        EXPECT_EQ(h.refusal(), "");
        // The reader returns optionals for both kinds of String column, so the plain texts are
        // wrapped to match; a row wrongly reported as null would then differ.
        std::vector<std::optional<std::string>> plain(texts.begin(), texts.end());
        EXPECT_EQ(columnarStrings(h, 0, false), plain);
        EXPECT_EQ(columnarStrings(h, 1, true), optionalTexts);
        EXPECT_EQ(columnarValues(h, 2), numbers);
        EXPECT_TRUE(columnarValues(h, 3).empty());
        // The UInt64 vector and the optional Bool vector are not written columnar. Their rows must
        // be in the dataframe's columns, so the ordinary check of the case applies.
        frame[4].check(h.columnAt(4));
        frame[5].check(h.columnAt(5));
        EXPECT_TRUE(columnarStrings(h, 6, false).empty());
        EXPECT_EQ(columnarEntities(h, 7), entities);
        std::vector<std::optional<std::vector<float>>> plainEmbeddings(embeddings.begin(),
                                                                       embeddings.end());
        EXPECT_EQ(columnarFloats(h, 8, false), plainEmbeddings);
        EXPECT_EQ(columnarFloats(h, 9, true), optionalEmbeddings);
        // The expected rows go through the same byte notation as the decoded ones, which carries
        // tags and counts, so a wrong type or depth differs as well as a wrong value.
        std::vector<std::string> lists;
        for (const Item& row : listRows) {
            appendItemBytes(lists.emplace_back(), row);
        }
        EXPECT_EQ(columnarListRows(h, 10), lists);
        EXPECT_TRUE(columnarListRows(h, 11).empty());
        return !HasFailure();
    }

    // `cuts` plus the legal cuts that keep every message within the in-buffer's capacity (the
    // latest that fits, as a server fills its messages).
    std::vector<size_t> capped(std::vector<size_t> cuts) const {
        const std::vector<size_t> legal = stream.cuts();
        // Adding the end of the stream makes the stretch after the last requested cut go through
        // the loop too; otherwise the last message could exceed the capacity.
        cuts.push_back(stream.size());
        std::sort(cuts.begin(), cuts.end());
        std::vector<size_t> out;
        size_t start = 0;
        for (size_t cut : cuts) {
            while (cut - start > CAPACITY) {
                // upper_bound finds the first legal cut beyond the limit, so the one before it is
                // the latest that fits. With legal cuts at 200, 250 and 260 and a start of 0, the
                // message ends at 250.
                auto fits = std::upper_bound(legal.begin(), legal.end(), start + CAPACITY);
                // Records a failure if no legal cut lies between `start` and the limit. The frame
                // must therefore not contain an uncuttable piece longer than 256 bytes.
                EXPECT_TRUE(fits != legal.begin() && *std::prev(fits) > start);
                start = *std::prev(fits);
                out.push_back(start);
            }
            // Drops the stream's end, which is no cut, and a requested cut that the loop above has
            // already produced, so no empty message is sent.
            if (cut > start && cut < stream.size()) {
                out.push_back(cut);
                start = cut;
            }
        }
        return out;
    }

    static constexpr size_t CAPACITY = 256;  // values above it wait for all their bytes
    // 302 bytes, above the capacity. It ends in a character of two UTF-8 bytes, which a cut may
    // separate; the decoder has to treat the content as bytes and join them again.
    const std::string longText = std::string(300, 'L') + "\xc3\xa9";
    std::vector<std::string> texts {"ab", "", longText, "x", std::string(40, 'm')};
    std::vector<std::optional<std::string>> optionalTexts {"hello", std::nullopt, "", longText,
                                                           std::nullopt, "z"};
    std::vector<std::optional<uint64_t>> numbers {10, std::nullopt, static_cast<uint64_t>(-3L)};
    // Kinds 0 (node) and 1 (edge): the indices into the Arrow dictionary ["node", "edge"].
    std::vector<Entries> entities {{{0, 5}, {1, 6}, {0, 7}}, {}, {{0, 9}}, {{1, 1}, {1, 2}}};
    // The 80 floats are 320 bytes and the 70 floats below are 280, so both kinds of embedding
    // column have a row that must be collected over several messages, next to short, empty or null
    // ones.
    std::vector<std::vector<float>> embeddings {{1.5f, -2.0f}, {}, std::vector<float>(80, 0.25f),
                                                {3.0f}};
    std::vector<std::optional<std::vector<float>>> optionalEmbeddings {
        std::nullopt, std::vector<float> {0.5f, 1.0f}, std::vector<float>(70, -1.0f),
        std::nullopt};
    // Every element type, at several depths; runs of one type, a depth that changes type, a
    // string longer than a message and an empty list.
    std::vector<Item> listRows {
        wire::int64Item(-5),
        wire::listItem({wire::int64Item(1), wire::int64Item(2), wire::int64Item(3)}),
        wire::stringItem(longText),
        wire::listItem({wire::listItem({wire::doubleItem(2.5), wire::boolItem(1),
                                        wire::boolItem(0)}),
                        wire::listItem({}), wire::uint64Item(7)}),
        wire::embeddingItem({1.0f, 2.0f, 3.0f}),
        wire::listItem({wire::stringItem("ab"), wire::embeddingItem(std::vector<float>(70, 0.5f)),
                        wire::listItem({wire::stringItem(""), wire::int64Item(9)})}),
        wire::boolItem(1)};
    Frame frame;
    Stream stream;
};

TEST_F(DecoderColumnarSweep, WholeStreamAndEveryOneLegalCut) {
    ASSERT_TRUE(decodesAlike({}));
    for (size_t cut : stream.cuts()) {
        SCOPED_TRACE(fmt::format("cut at {} of {}", cut, stream.size()));
        ASSERT_TRUE(decodesAlike({cut}));
    }
}

TEST_F(DecoderColumnarSweep, EveryLegalCutAtOnceAndRandomSets) {
    const std::vector<size_t> all = stream.cuts();
    // capped() has little to add here, as the legal cuts lie close together; it matters for the
    // uncut run and for the sparse random sets.
    ASSERT_TRUE(decodesAlike(all));
    const auto sets = randomCutSets(all, 20261215, 100, 0.3);
    for (size_t round = 0; round < sets.size(); ++round) {
        SCOPED_TRACE(fmt::format("round {}: {} cuts", round, sets[round].size()));
        ASSERT_TRUE(decodesAlike(sets[round]));
    }
}

TEST(DecoderColumnar, StringOffsetsWidenTo64BitsPastTwoGiB) {
    net::proto::ColumnarOffsets rows;
    // endRow() is given the position where the row ends, not its length: 5 closes the first row,
    // and INT32_MAX is the last end that a 32-bit offset can hold.
    rows.endRow(5);
    rows.endRow(INT32_MAX);
    EXPECT_FALSE(rows.wide);
    // The first end beyond 32 bits. No characters are needed for this, as the offsets are filled
    // directly, so the switch can be tested without gigabytes of data.
    rows.endRow(uint64_t {INT32_MAX} + 10);
    rows.endRow(uint64_t {1} << 33);
    ASSERT_TRUE(rows.wide);
    EXPECT_TRUE(rows.offsets32.empty());
    // The offsets recorded before the switch must be carried over, with the leading 0 in place.
    // Five offsets describe four rows.
    EXPECT_EQ(std::vector<int64_t>(rows.offsets64.begin(), rows.offsets64.end()),
              (std::vector<int64_t> {0, 5, INT32_MAX, int64_t {INT32_MAX} + 10, int64_t {1} << 33}));
    EXPECT_EQ(rows.rowCount(), 4u);
}

TEST(DecoderColumnar, GrownStorageKeepsItsElements) {
    db::ColumnStorage<char> chars {'a', 'b', 'c'};
    // Growing has to move the existing characters to the new storage; an enlargement that left the
    // size or the contents behind would fail the comparison below.
    db::reserveStorage(chars, 1000);
    EXPECT_GE(chars.capacity(), 1000u);
    EXPECT_EQ(std::string(chars.begin(), chars.end()), "abc");
    db::ColumnStorage<char> empty;
    // Growing storage with nothing in it must give capacity but no elements.
    db::reserveStorage(empty, 10);
    EXPECT_TRUE(empty.empty());
    EXPECT_GE(empty.capacity(), 10u);
}

}  // namespace
