"""Writes the seed corpora of the fuzz targets from the local server's encoder.

    PYTHONPATH=src .venv/bin/python fuzz/make_corpus.py [corpus-dir]   (default: fuzz/corpus)

corpus/DecoderFuzzer/   messages as DecoderFuzzer reads them: type (1 byte), payload length
                        (uint16, little-endian), payload
corpus/ResponseFuzzer/  whole server responses: HTTP head and chunked body

The seeds cover every column class, optional rows and nulls, nested lists, entity lists,
several dataframes per result, data streams cut at every legal point and at random ones, server
errors and a few malformed responses. Seeds are named after their content, so running the
script again rewrites the same files.
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

from quorixproto.testing import wire
from quorixproto.testing.encoder import (
    BOOL, DOUBLE, EMBEDDING, ENTITY_LIST, INT64, LIST, LIST_ELEMENT, NODE_ID_LIST, STRING, UINT64,
    Column, Constant, MessageType, RawColumn, edge, error_messages, example_columns, header_payload,
    nested_list, node, protocol_error_payload, response_messages,
)

MAX_DECODER_PAYLOAD = 0xFFFF


def decoder_input(messages) -> bytes:
    """The DecoderFuzzer form of (type, payload) messages."""
    parts = []
    for message_type, payload in messages:
        if len(payload) > MAX_DECODER_PAYLOAD:
            raise ValueError(f"payload of {len(payload)} bytes does not fit a uint16 length")
        parts.append(struct.pack("<BH", int(message_type), len(payload)) + payload)
    return b"".join(parts)


def results() -> dict[str, list]:
    """Named successful responses, as (type, payload) messages."""
    every_class = example_columns()
    small = [Column("id", INT64, [1, 2, 3]),
             Column("name", STRING, ["a", None, "ccc"], optional=True),
             Constant("k", DOUBLE, 0.5)]
    small_next = [Column("id", INT64, [4]),
                  Column("name", STRING, [None], optional=True),
                  Constant("k", DOUBLE, 0.5)]
    lists = [Constant("deep", LIST, nested_list(12, [1, "leaf"])),
             Column("rows", LIST_ELEMENT, [[1, [2.5, [True, "s"]]], [], "x", 7])]
    wide = [Column("bits", BOOL, [True, False] * 40, optional=False),
            Column("maybe", UINT64, [None if i % 3 else i for i in range(70)], optional=True),
            Column("vec", EMBEDDING, [[float(i)] * (i % 4) for i in range(6)]),
            Column("ids", NODE_ID_LIST, [[1, 2], [], [3]]),
            Column("paths", ENTITY_LIST, [[node(1), edge(2)], [], [edge(3)]])]
    # Text that is not valid UTF-8, which the Arrow output must never carry: each string cut
    # inside a sequence (the two together are valid), a surrogate, an overlong form, a lead byte
    # beyond U+10FFFF, in values, a constant, list values and column names; beside text of
    # every sequence length that is valid.
    bad_text = [Column("s", STRING, ["ok", b"\xc3", b"\xa9", b"\xed\xa0\x80"]),
                Column("o", STRING, ["\u00e9\u20ac\U0001f600", None, b"\xc0\xaf", "x"],
                       optional=True),
                Constant("c", STRING, b"\xf4\x90\x80\x80")]
    bad_list_text = [Column("l", LIST_ELEMENT, [["a", [b"\x80"]], b"\xe2\x82", 1, []]),
                     Constant("k", LIST, ["\u20ac", b"\xff"])]
    bad_names = [Column(b"n\xffame", INT64, [1, 2]), Column(b"nu\x00l", STRING, ["a", "b"])]
    return {
        "invalid_utf8_values": response_messages(bad_text, bad_text, time=0.5, split=6, seed=2),
        "invalid_utf8_list_values": response_messages(bad_list_text, time=0.5),
        "invalid_utf8_column_names": response_messages(bad_names, time=0.5),
        "every_class_one_message": response_messages(every_class, time=1.5),
        "every_class_cut_everywhere": response_messages(every_class, time=1.5, split="all"),
        "every_class_random_cuts": response_messages(every_class, time=2.0, split=12, seed=3),
        "three_dataframes": response_messages(small, small_next, small, time=0.25, split=3),
        "nested_lists_cut_everywhere": response_messages(lists, time=0.0, split="all"),
        "wide_rows_random_cuts": response_messages(wide, wide, time=1.0, split=8, seed=1),
        "no_end_message": response_messages(small, time=None),
        "end_only": response_messages(time=3.0),
    }


def streamed_results() -> dict[str, list]:
    """Named responses for the ways a stream releases values between dataframes: dataframes
    without data (CHUNK_END right after CHUNK_END) after one whose constants view the released
    storage, and a response without any dataframe."""
    constants = [Column("n", INT64, [1, 2]), Constant("e", EMBEDDING, [1.5, 2.5]),
                 Constant("l", LIST, [1, "x", [2.5]]), Constant("s", STRING, "text"),
                 Constant("o", EMBEDDING, [0.5], optional=True)]
    empty = [(MessageType.CHUNK_END, b"")]
    return {
        "empty_dataframes_after_constants":
            response_messages(constants, time=None) + empty * 2
            + response_messages(constants, time=0.5)[1:],
        "no_dataframe": [],
    }


def each_reading(name: str, messages) -> dict[str, bytes]:
    """The response of `messages` three times, its head padded so that ResponseFuzzer reads
    one as query() does, one as query_stream and one as query_arrow (it picks the reading by
    the input's length halved, modulo 3)."""
    body = wire.chunked_body(wire.messages(messages))
    start = 64
    variants = {}
    for size in range(start, start + 6):
        reading = ((size + len(body)) // 2) % 3
        variants.setdefault(f"{name}_read_{('query', 'stream', 'arrow')[reading]}",
                            wire.padded_head(size) + body)
    return variants


def failures() -> dict[str, list]:
    """Named responses that end in an error, as (type, payload) messages."""
    header = header_payload([Column("a", INT64, [1])])
    return {
        "server_error": error_messages(2, "no such label"),
        "protocol_error": [(MessageType.PROTOCOL_ERROR, protocol_error_payload("bad frame"))],
        "unsupported_column": [(MessageType.CHUNK_HEADER,
                                header_payload([RawColumn("x", 10, 0, data=b"")]))],
        "huge_row_count": [(MessageType.CHUNK_HEADER, header),
                           (MessageType.CHUNK_DATA, struct.pack("<I", 0xFFFFFFF0) + bytes(16)),
                           (MessageType.CHUNK_END, b"")],
    }


def malformed_responses() -> dict[str, bytes]:
    """Named responses broken at the HTTP level."""
    body = wire.chunked_body(wire.messages(response_messages(time=1.0)))
    return {
        "status_404": wire.response_head(404, "Not Found") + body,
        "variable_width_size_line": wire.response_head() + wire.raw_chunk(
            wire.message(MessageType.END, struct.pack("<f", 1.0)), size_text="9"),
        "trailer_after_last_chunk": wire.response_head() + wire.last_chunk(b"X-T: 1\r\n"),
    }


def late_replies() -> dict[str, bytes]:
    """A complete response followed by a reply nobody asked for: read together with the
    response (a short one), or left on the socket for the next query (one longer than the
    client's first read)."""
    late = wire.chunked_response(response_messages([Column("n", INT64, [666])], time=0.5))
    short = [Column("n", INT64, [1, 2, 3])]
    long = [Column("n", INT64, list(range(400)))]
    return {
        "late_reply_in_the_same_read":
            wire.chunked_response(response_messages(short, time=0.5)) + late,
        "late_reply_left_on_the_socket":
            wire.chunked_response(response_messages(long, time=0.5)) + late,
    }


def write(directory: Path, name: str, data: bytes) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main() -> None:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "corpus"
    decoder_dir, response_dir = root / "DecoderFuzzer", root / "ResponseFuzzer"
    for name, messages in {**results(), **failures()}.items():
        write(decoder_dir, name, decoder_input(messages))
        write(response_dir, name, wire.chunked_response(messages))
    for name, data in {**malformed_responses(), **late_replies()}.items():
        write(response_dir, name, data)
    for name, messages in streamed_results().items():
        write(decoder_dir, name, decoder_input(messages))
        for variant, data in each_reading(name, messages).items():
            write(response_dir, variant, data)


if __name__ == "__main__":
    main()
