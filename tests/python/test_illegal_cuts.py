"""A server that cuts a dataframe's data stream where the protocol forbids it (inside a value the
decoder cannot resume) must never make the client return shifted values: each such cut is either
decoded to the right result or refused with an error."""

from quorixproto import QuorixError, QuorixProtoClient
from quorixproto.testing import wire
from quorixproto.testing.encoder import (
    MessageType, assert_result_equal, chunk_end_payload, data_stream, end_payload,
    example_columns, expected_result, header_payload,
)

COLUMNS = example_columns(convertible_only=True)  # one column of every class that converts


def response_cut_at(offset: int) -> bytes:
    pairs = [(MessageType.CHUNK_HEADER, header_payload(COLUMNS))]
    pairs += [(MessageType.CHUNK_DATA, payload)
              for payload in data_stream(COLUMNS).split([offset], check=False)]
    pairs += [(MessageType.CHUNK_END, chunk_end_payload()), (MessageType.END, end_payload(0.0))]
    return wire.chunked_response(pairs)


def illegal_offsets() -> list[int]:
    stream = data_stream(COLUMNS)
    allowed = set(stream.cuts)
    for offsets in stream.doubtful_cuts.values():
        allowed.update(offsets)
    return [offset for offset in range(1, len(stream.data)) if offset not in allowed]


def test_every_illegal_cut_is_refused_or_decoded_right(quorix_server):
    expected = expected_result(COLUMNS, time=0.0)
    offsets = illegal_offsets()
    assert len(offsets) > 50  # values of every width are cut somewhere inside
    client = QuorixProtoClient(quorix_server.host, quorix_server.port)
    wrong = []
    for offset in offsets:
        quorix_server.add_reply(response_cut_at(offset))
        if not client.is_connected():
            client.connect()
        try:
            result = client.query("RETURN the frame")
        except QuorixError:
            continue
        try:
            assert_result_equal(result, expected)
        except AssertionError:
            wrong.append(offset)
    assert wrong == [], f"cuts at these offsets gave a wrong result: {wrong}"
