"""The response of ``query_stream``, read one dataframe at a time as it is consumed
(:class:`QueryStream`; also importable from ``quorixproto.arrow``)."""

from __future__ import annotations

from types import CapsuleType

from _quorixproto import QuorixProtoClient as _Native
from quorixproto.results import DataframeResult

__all__ = ["QueryStream"]


class QueryStream:
    """The response of ``query_stream``, read one dataframe at a time as it is consumed.

    Iterating yields each dataframe as the dictionary ``query()`` would return for that
    dataframe alone; ``__arrow_c_stream__`` hands the rest of the response to an Arrow consumer
    as record batches, e.g. ``pyarrow.RecordBatchReader.from_stream(stream)``. Memory
    stays bounded by one dataframe, whatever the size of the response.

    The client stays taken while the stream is open: its other calls wait (from this thread they
    are refused). Leaving the stream before its end - ``break``, an exception, ``close()``, the
    stream being collected - disconnects the client, since the rest of the response is unread.
    Errors are those of ``query()``; a server error ends the stream once its response is read.
    """

    __slots__ = ("_handle",)

    def __init__(self, handle: CapsuleType) -> None:
        self._handle = handle

    def __repr__(self) -> str:
        return "<QueryStream>"

    def __enter__(self) -> "QueryStream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __iter__(self) -> "QueryStream":
        return self

    def __next__(self) -> DataframeResult:
        dataframe = _Native._stream_next(self._handle)
        if dataframe is None:
            raise StopIteration
        return dataframe

    def close(self) -> None:
        """Ends the stream; before the end of the response the client is disconnected."""
        _Native._stream_close(self._handle)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """An ``arrow_array_stream`` capsule reading the rest of the response as record batches,
        one per dataframe, of the schema its first dataframe fixes (embeddings as
        list<float32>). Again only until a batch has been read from an earlier export (a
        consumer may ask once for the schema and once to read)."""
        return _Native._stream_arrow(self._handle)
