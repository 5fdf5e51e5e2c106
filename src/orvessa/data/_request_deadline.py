"""A deadline for a whole HTTP request, not for each socket read, and a cap on the body read.

The HTTP library's time-out bounds every single read, so a server that trickles its answer a byte at
a time keeps a request alive for as long as it likes. Here every connection a request uses (its
redirects included) is enlisted while the request runs; when the request's time is up, a timer
shuts those sockets, which ends any read in progress, and the request fails with the library's
own time-out error.

The library would also read and decode a whole body, however large: a compressed answer of a
megabyte can inflate to gigabytes. Every body a request meets, a redirect's included, is read in
bounded chunks as decoded and given up with ``ResponseTooLarge`` once it passes the cap.
"""

from __future__ import annotations

import socket
import threading
import time
from typing import Any

import requests
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool

__all__ = ["DeadlineAdapter", "ResponseTooLarge", "request_within"]

_current = threading.local()
_CHUNK_BYTES = 1 << 16


class ResponseTooLarge(requests.exceptions.RequestException):
    """A response body longer, once decoded, than the cap of the request that met it."""


class _Deadline:
    """The sockets of one request, shut when its time runs out."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.expired = False
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def enlist(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)
            if self.expired:
                _shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.expired = True
            for sock in self._sockets:
                _shut(sock)

    def __enter__(self) -> _Deadline:
        _current.deadline = self
        self._timer.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._timer.cancel()
        _current.deadline = None

    def timeout_error(self) -> requests.exceptions.ReadTimeout:
        return requests.exceptions.ReadTimeout(
            f"Read timed out: the whole request took longer than {self.seconds} s"
        )


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already closed


def _enlist(connection: HTTPConnection) -> None:
    # The socket itself is kept: a connection that hands its socket to a response which reads to
    # the end of the stream drops its own reference to it.
    deadline = getattr(_current, "deadline", None)
    if deadline is not None and connection.sock is not None:
        deadline.enlist(connection.sock)


class _WatchedHTTPConnection(HTTPConnection):
    def request(self, *args: Any, **kwargs: Any) -> None:
        super().request(*args, **kwargs)
        _enlist(self)


class _WatchedHTTPSConnection(HTTPSConnection):
    def request(self, *args: Any, **kwargs: Any) -> None:
        super().request(*args, **kwargs)
        _enlist(self)


class _WatchedHTTPPool(HTTPConnectionPool):
    ConnectionCls = _WatchedHTTPConnection


class _WatchedHTTPSPool(HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection


_POOLS = {"http": _WatchedHTTPPool, "https": _WatchedHTTPSPool}


class DeadlineAdapter(HTTPAdapter):
    """The library's adapter, with connections that a running request's deadline can shut."""

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = dict(_POOLS)

    def proxy_manager_for(self, *args: Any, **kwargs: Any) -> Any:
        manager = super().proxy_manager_for(*args, **kwargs)
        manager.pool_classes_by_scheme = dict(_POOLS)
        return manager


def _read_capped(response: requests.Response, max_bytes: int) -> None:
    """Reads the body as decoded into the response, or fails once it passes ``max_bytes``."""
    chunks: list[bytes] = []
    size = 0
    try:
        for chunk in response.iter_content(_CHUNK_BYTES):
            size += len(chunk)
            if size > max_bytes:
                raise ResponseTooLarge(
                    f"Response body exceeds max_response_bytes ({max_bytes} bytes) once decoded; "
                    "it was not read further",
                    response=response,
                    request=response.request,
                )
            chunks.append(chunk)
    except BaseException:
        response.close()
        raise
    # The library keeps a read body here; its own accessors then answer from it.
    response._content = b"".join(chunks)
    response._content_consumed = True


def request_within(session: requests.Session, seconds: float, max_bytes: int, **options: Any) -> Any:
    """The session's response with its whole body read, all within ``seconds``, every body met
    (redirects included) at most ``max_bytes`` long once decoded; past the time, the library's
    ``ReadTimeout``, past the size, ``ResponseTooLarge``."""

    def read_body(response: requests.Response, **_: Any) -> requests.Response:
        _read_capped(response, max_bytes)
        return response

    hooks = dict(options.pop("hooks", None) or {})
    given = hooks.get("response", [])
    hooks["response"] = [read_body, *(given if isinstance(given, list) else [given])]
    started = time.monotonic()
    with _Deadline(seconds) as deadline:
        try:
            response = session.request(stream=True, hooks=hooks, **options)
            response.content  # noqa: B018 - reads the body while the deadline still watches it
        except Exception as error:
            if deadline.expired:
                raise deadline.timeout_error() from error
            raise
    if deadline.expired or time.monotonic() - started > seconds:
        response.close()
        raise deadline.timeout_error()
    return response
