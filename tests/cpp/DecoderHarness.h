#pragma once

// The result decoder wired as the query driver wires it, for the native decoder tests: memory,
// dataframe, in-buffer, value arenas and schema vector, with the steps the driver takes (load a
// message, decode it as a header or as data, check completeness, reset between dataframes).

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "DecoderWireBuilder.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_decoder/ChunkedBuffer.h"
#include "net/quorix_proto_decoder/QuorixProtoDecoder.h"
#include "net/quorix_proto_common/QuorixProtoInBuf.h"
#include "storage/columns/ListBuffer.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "storage/memory/LocalMemory.h"

namespace decoder_testing {

struct DecoderHarness {
    // `capacity` is the in-buffer's: the largest message payload, and so the size above which a
    // unit waits for all its bytes.
    explicit DecoderHarness(size_t capacity = 1 << 16) : in(capacity) {}

    db::LocalMemory memory;
    db::DataframeManager manager;
    db::Dataframe df;
    net::proto::QuorixProtoInBuf in;
    net::proto::ChunkedBuffer<float> floats;
    net::proto::ChunkedBuffer<char> chars;
    db::ListBuffer<4096> lists;
    std::vector<net::proto::DecodedColumnSchema> schemas;
    net::proto::QuorixProtoDecoder decoder {&memory, &manager, &in,    &floats,
                                            &chars,  &lists,   schemas};

    void load(const std::string& payload) {
        ASSERT_LE(payload.size(), in.capacity());
        in.clear();
        payload.copy(in.data(), payload.size());
        in.setSize(payload.size());
    }
    void header(const std::vector<wire::ColumnHeader>& columns) {
        headerBytes(wire::headerPayload(columns));
    }
    void headerBytes(const std::string& payload) {
        load(payload);
        decoder.decodeIncomingChunkHeader(&df);
    }
    void data(const std::string& payload) {
        load(payload);
        decoder.decodeIncomingChunk(&df);
    }
    // One message, decoded as a header or as data.
    void message(const std::string& payload, bool isHeader) {
        if (isHeader) {
            headerBytes(payload);
        } else {
            data(payload);
        }
    }
    // The completeness check's refusal, or "" when the dataframe may be handed on.
    std::string refusal() {
        try {
            decoder.requireCompleteDataframe(&df);
        } catch (const QuorixException& e) {
            return e.what();
        }
        return "";
    }
    // What the query driver does at the end of a dataframe.
    void endDataframe() { decoder.startNextDataframe(&df); }

    const net::proto::DecodeContext& ctx() const { return decoder.context(); }
    db::Column* columnAt(size_t i) const { return df.getColumns().at(i)->getColumn(); }
    template <typename C>
    C& column(size_t i) const {
        auto* typed = dynamic_cast<C*>(columnAt(i));
        if (typed == nullptr) {
            throw std::logic_error(fmt::format("column {} is a {}", i, columnAt(i)->getTypeName()));
        }
        return *typed;
    }
};

}  // namespace decoder_testing
