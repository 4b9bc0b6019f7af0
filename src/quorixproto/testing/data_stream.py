"""A dataframe's data stream together with the places where it may be cut into messages.

The CHUNK_DATA payloads of one dataframe form one byte stream. A message may end only where the
client's decoder stops with nothing half-read, so every byte is written as part of a piece
whose inner boundaries are either all legal cuts or none, and the boundary after a piece is a
legal cut unless marked otherwise. The rules by column class:

  every column             between two columns (a Null constant has no bytes at all)
  every vector             after the 4-byte row count, never inside it
  fixed-width vector       between two elements (after any byte of 1-byte elements)
  optional vector          after any byte of the validity bitmap; between two rows, a null
                           row's skipped slot (8, 1 or 4 bytes) being as indivisible as a value
  String, Embedding,       after a row's 4-byte length, after any content byte; never inside
  node-ID-list vector      the length
  EntityList vector        between two lists and between two 9-byte entries; after an entry
                           count of 0. Right after a non-zero count (before the first entry)
                           is only a doubtful cut: a decoder may re-read the count there
  Constant                 the 8 or 1 value bytes are indivisible; a String or Embedding
                           constant may be cut after its length and after any content byte
  Optional Constant        the presence byte goes with the value's fixed part (its 8 or 1
                           bytes, or its 4-byte length); a 0 presence byte ends the column
  List constant            N and V together are indivisible; then as list elements
  ListElement vector       after the row count when it is not 0 (a zero row count followed by
                           a cut would be read again as the row count: doubtful), after V;
                           then as list elements
  list elements            between two elements at any depth, including right after a nested
                           list's tag, N and V; a tag with its fixed part (9 bytes for tags 0-2,
                           2 for tag 3, 5 for tags 4 and 5, 9 for tag 6) is indivisible; a
                           String or Embedding element may be cut after any content byte
"""

from __future__ import annotations

import bisect
import random
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

__all__ = ["DataStream", "Piece", "StreamBuilder", "split_payload"]

# Reasons for which a boundary is left out of the legal cuts although a decoder might cope.
ENTITY_COUNT_CUT = "entity-list count"
EMPTY_LIST_ELEMENT_ROWS_CUT = "empty list-element row count"


@dataclass(frozen=True)
class Piece:
    """One written piece of the stream: ``data[start:end]`` belongs to column ``column``."""

    column: int
    start: int
    end: int
    what: str


@dataclass(frozen=True)
class DataStream:
    """The CHUNK_DATA stream of one dataframe and where it may be cut.

    data:          the concatenated CHUNK_DATA payloads.
    cuts:          the legal cut points, sorted: offsets p with 0 < p < len(data) at which one
                   message may end and the next begin. Any subset of them may be used at once.
    doubtful_cuts: offsets that are not legal cuts but that a decoder may choose to support,
                   by reason: "entity-list count" (right after a non-zero entity-list entry
                   count, before the list's first entry), "empty list-element row count"
                   (between a zero row count of a ListElement column and its value-byte count).
    pieces:        every written piece in order, for tests that aim at one on purpose (for
                   example an offset one byte into an "entity entry" cuts it after its kind
                   byte).

    A truncated stream is simply ``data[:n]`` or a prefix of the payloads ``split`` returns.
    """

    data: bytes
    cuts: tuple[int, ...]
    doubtful_cuts: dict[str, tuple[int, ...]] = field(default_factory=dict)
    pieces: tuple[Piece, ...] = ()

    def split(self, cuts: Iterable[int], *, check: bool = True) -> list[bytes]:
        """The payloads obtained by cutting at ``cuts`` (in any order).

        With ``check`` every cut must be a legal cut point; without it any offset from 0 to
        ``len(data)`` is accepted, repeated offsets included, which yields empty payloads (an
        empty CHUNK_DATA decodes nothing) - for tests of malformed streams.
        """
        wanted = sorted(cuts)
        if check:
            legal = set(self.cuts)
            for position in wanted:
                if position not in legal:
                    raise ValueError(f"offset {position} is not a legal cut point of this stream")
            if len(set(wanted)) != len(wanted):
                raise ValueError("a cut point is given twice")
        return split_payload(self.data, wanted)

    def split_everywhere(self) -> list[bytes]:
        """The payloads obtained by cutting at every legal cut point."""
        return split_payload(self.data, self.cuts)

    def split_random(self, count: int, seed: int | random.Random) -> list[bytes]:
        """The payloads obtained by cutting at ``count`` distinct legal cut points drawn with
        ``random.Random(seed)`` (or with the given generator), so the same seed gives the same
        cuts every run."""
        return split_payload(self.data, self.random_cuts(count, seed))

    def random_cuts(self, count: int, seed: int | random.Random) -> list[int]:
        """``count`` distinct legal cut points, sorted, drawn as ``split_random`` does."""
        if count < 0 or count > len(self.cuts):
            raise ValueError(
                f"cannot choose {count} cut points; the stream has {len(self.cuts)} legal ones")
        rng = seed if isinstance(seed, random.Random) else random.Random(seed)
        return sorted(rng.sample(self.cuts, count))

    def capped_cuts(self, max_bytes: int, cuts: Iterable[int] = ()) -> list[int]:
        """The legal cut points ``cuts`` (sorted) together with those needed so that no payload
        is longer than ``max_bytes``. From the start of each payload that would be too long,
        the last legal cut point keeping it within the limit ends it (greedy). A stretch between
        two consecutive legal cut points that is longer than the limit by itself cannot be cut:
        it becomes a payload of its own."""
        if max_bytes < 1:
            raise ValueError(f"a payload limit of {max_bytes} bytes leaves no room for data")
        result = []
        start = 0
        for end in [*sorted(cuts), len(self.data)]:
            while end - start > max_bytes and (cut := self._next_cut(start, max_bytes)) < end:
                result.append(cut)
                start = cut
            result.append(end)
            start = end
        return result[:-1]  # the last end is the stream's end, no cut

    def _next_cut(self, start: int, max_bytes: int) -> int:
        """Where a payload beginning at ``start`` ends: at the last legal cut point within
        ``max_bytes``, else at the first one after ``start`` (an indivisible stretch longer than
        the limit), else at the end of the stream."""
        within = bisect.bisect_right(self.cuts, start + max_bytes) - 1
        if within >= 0 and self.cuts[within] > start:
            return self.cuts[within]
        after = bisect.bisect_right(self.cuts, start)
        return self.cuts[after] if after < len(self.cuts) else len(self.data)


def split_payload(data: bytes, cuts: Sequence[int]) -> list[bytes]:
    """Cut ``data`` at the sorted offsets ``cuts`` (0 and ``len(data)`` allowed) into
    consecutive payloads; no cut gives ``[data]``."""
    payloads = []
    previous = 0
    for position in cuts:
        if position < previous or position > len(data):
            raise ValueError(
                f"cut point {position} is out of order or beyond the stream's {len(data)} bytes")
        payloads.append(bytes(data[previous:position]))
        previous = position
    payloads.append(bytes(data[previous:]))
    return payloads


class StreamBuilder:
    """Writes pieces and records which offsets are legal cut points."""

    def __init__(self) -> None:
        self._data = bytearray()
        self._cuts: set[int] = set()
        self._doubtful: dict[str, list[int]] = {}
        self._pieces: list[Piece] = []
        self.column = 0

    def __len__(self) -> int:
        return len(self._data)

    def unit(self, raw: bytes, what: str, cut_after: bool | str = True) -> None:
        """Append an indivisible piece. The boundary after it is a legal cut when
        ``cut_after`` is True, none when False, and a doubtful cut (filed under that reason)
        when it is a string."""
        self._append(raw, what)
        if cut_after is True:
            self._cuts.add(len(self._data))
        elif isinstance(cut_after, str):
            self._doubtful.setdefault(cut_after, []).append(len(self._data))

    def units(self, raw: bytes, width: int, what: str) -> None:
        """Append a run of fixed-width elements: a legal cut after every element."""
        start = len(self._data)
        self._append(raw, what)
        self._cuts.update(range(start + width, len(self._data) + 1, width))

    def content(self, raw: bytes, what: str) -> None:
        """Append content bytes that may be cut after any byte."""
        start = len(self._data)
        self._append(raw, what)
        self._cuts.update(range(start + 1, len(self._data) + 1))

    def append_builder(self, other: StreamBuilder) -> None:
        """Append everything ``other`` wrote, as column ``self.column``."""
        offset = len(self._data)
        self._data += other._data
        self._cuts.update(position + offset for position in other._cuts)
        for reason, positions in other._doubtful.items():
            self._doubtful.setdefault(reason, []).extend(p + offset for p in positions)
        self._pieces.extend(
            Piece(self.column, piece.start + offset, piece.end + offset, piece.what)
            for piece in other._pieces)

    def finish(self) -> DataStream:
        end = len(self._data)
        interior = tuple(sorted(p for p in self._cuts if 0 < p < end))
        doubtful = {reason: tuple(sorted(p for p in positions if 0 < p < end))
                    for reason, positions in self._doubtful.items()}
        return DataStream(bytes(self._data), interior,
                          {reason: ps for reason, ps in doubtful.items() if ps},
                          tuple(self._pieces))

    def _append(self, raw: bytes, what: str) -> None:
        if raw:
            start = len(self._data)
            self._data += raw
            self._pieces.append(Piece(self.column, start, len(self._data), what))
