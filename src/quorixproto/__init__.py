"""QuorixDB binary query protocol client.

``connect(host, port, ...)`` (or ``connect("http://host:port/?graph=...")``) returns a
connected ``QuorixProtoClient``: the native client of the extension ``_quorixproto`` with a
documented, typed face (``help(QuorixProtoClient)``), usable in ``with``; ``ClientPool`` lends
connected clients to the threads of an application; ``read_arrow(queries, url)`` runs queries at
once over several connections into one Arrow table (``quorixproto.partitioned``); ``Retry`` is
the policy of the opt-in retries (``retry=``, ``quorixproto.retry``). The error classes of
``quorixproto.errors`` are re-exported here, and so are the types of the connection options
(``ConnectOptions``, ``PoolOptions``: ``**options: Unpack[ConnectOptions]`` in a function that
passes them on to ``connect()``); the result types are in ``quorixproto.results``,
the Arrow results in ``quorixproto.arrow``, the asyncio client and pool in ``quorixproto.aio``,
reads in parallel on a Dask cluster in ``quorixproto.dask``, and ``quorixproto.testing`` is a
local protocol server for tests.
"""

from importlib import import_module, metadata
from typing import TYPE_CHECKING

from quorixproto.client import QuorixProtoClient, connect
from quorixproto.errors import (
    HttpStatusError, InsecureTokenWarning, InvalidTextError, PoolTimeout, ProtocolError,
    QueryCancelled, QuorixConnectionError, QuorixError, QuorixTimeoutError, QuorixTLSError,
    ResultTooLargeError, ServerError,
)
from quorixproto.options import ConnectOptions, PoolOptions
from quorixproto.parameters import Parameters, ParameterValue, quote_identifier
from quorixproto.partitioned import read_arrow
from quorixproto.pool import ClientPool
from quorixproto.retry import Retry
from quorixproto.results import Column, DataframeResult, QueryResult

if TYPE_CHECKING:
    from quorixproto import aio, dask

__all__ = ["QuorixProtoClient", "connect", "read_arrow", "ClientPool", "Retry", "ConnectOptions",
           "PoolOptions",
           "QuorixError", "ServerError",
           "QuorixConnectionError", "QuorixTLSError", "QuorixTimeoutError", "PoolTimeout",
           "QueryCancelled", "ProtocolError", "HttpStatusError", "InvalidTextError",
           "ResultTooLargeError", "InsecureTokenWarning", "Column", "DataframeResult",
           "QueryResult", "Parameters", "ParameterValue", "quote_identifier", "__version__"]

try:
    __version__ = metadata.version("quorixproto")
except metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"


def __getattr__(name: str) -> object:
    # quorixproto.aio and quorixproto.dask are imported when first used, so that programs
    # without asyncio or Dask do not pay for importing them.
    if name in ("aio", "dask"):
        return import_module(f"quorixproto.{name}")
    raise AttributeError(f"module 'quorixproto' has no attribute {name!r}")
