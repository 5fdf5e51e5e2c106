"""The dataset service client against a local HTTP server on 127.0.0.1."""

import importlib.util
import io
import itertools
import json
import logging
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import numpy as np
import pytest
import requests

from orvessa.data import backend_client
from orvessa.data.backend_client import BackendAPIClient, BackendDatasetInfo, create_backend_client

MODULE = "orvessa.data.backend_client"


class Service:
    """Stand-in for the dataset service: records each request (method, raw path, headers, body)
    and answers from a table keyed by method and path."""

    def __init__(self) -> None:
        self.requests: list[tuple[str, str, dict, bytes]] = []
        self.routes: dict[tuple[str, str], tuple[int, dict, bytes]] = {}
        self.release = threading.Event()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                service.requests.append((self.command, self.path, dict(self.headers), body))
                status, headers, payload = service.routes.get(
                    (self.command, urlsplit(self.path).path), (404, {}, b'{"detail": "not found"}')
                )
                if headers.get("X-Slow"):
                    service.release.wait(10)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                try:
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (the time-out tests); nothing to answer

            do_GET = do_POST = do_DELETE = _serve

            def log_message(self, *args) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def answer(self, method, path, status=200, body=b"", headers=None) -> None:
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.routes[(method, path)] = (status, headers or {}, body)

    def stop(self) -> None:
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service():
    running = Service()
    yield running
    running.stop()


@pytest.fixture
def other_service():
    running = Service()
    yield running
    running.stop()


@pytest.fixture
def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def npz(**arrays) -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def headers_of(service, index=-1):
    return {name.lower(): value for name, value in service.requests[index][2].items()}


# Construction, headers and text forms ---------------------------------------------------------


def test_construction_defaults_and_text_forms(logs):
    client = BackendAPIClient()
    assert (client.base_url, client.api_key, client.jwt_token, client.timeout, client.verify_ssl) == (
        "http://localhost:8000", None, None, 30, True,
    )  # fmt: skip
    assert (
        repr(client) == str(client) == "BackendAPIClient(base_url='http://localhost:8000', unauthenticated)"
    )
    assert logs.messages(logging.INFO) == ["Initialized BackendAPIClient for http://localhost:8000"]
    client = BackendAPIClient("http://bob:secret@host:1///", api_key="k", timeout=12.7, verify_ssl=0)
    assert (client.base_url, client.timeout, client.verify_ssl) == ("http://bob:secret@host:1", 12.7, False)
    assert repr(client) == "BackendAPIClient(base_url='http://***@host:1', authenticated)"
    assert "secret" not in logs.messages()[-1]
    assert BackendAPIClient("///").base_url == ""
    assert BackendDatasetInfo("7", "mnist", "custom") == BackendDatasetInfo(
        "7", "mnist", "custom", None, None
    )
    assert str(BackendDatasetInfo("7", "mnist", "custom", num_samples=10)) == (
        "BackendDatasetInfo(id='7', name='mnist', source='custom', samples=10, classes=None)"
    )


@pytest.mark.parametrize(
    "args, name", [((1,), "base_url"), (("u", 5), "api_key"), (("u", None, b"t"), "jwt_token"), (("u", None, None, "30"), "timeout")]
)  # fmt: skip
def test_construction_refuses_wrong_kinds(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        BackendAPIClient(*args)


@pytest.mark.parametrize(
    "key, token, sent",
    [("k", "t", {"authorization": "Bearer t"}), ("k", "", {"x-api-key": "k"}), (None, None, {})],
)
def test_authentication_header(service, key, token, sent):
    service.answer("GET", "/health")
    client = create_backend_client(service.url, key, token)
    assert client.health_check() is True
    received = headers_of(service)
    assert {name: received[name] for name in ("authorization", "x-api-key") if name in received} == sent
    assert repr(client).endswith("unauthenticated)" if not sent else "authenticated)")


def test_library_flags_and_missing_libraries(monkeypatch):
    monkeypatch.setattr(backend_client, "NUMPY_AVAILABLE", False)
    with pytest.raises(
        ImportError, match="^numpy library is required for BackendAPIClient. Install it with: pip"
    ):
        BackendAPIClient()
    monkeypatch.setattr(backend_client, "REQUESTS_AVAILABLE", False)
    with pytest.raises(ImportError, match="^requests library is required for BackendAPIClient"):
        BackendAPIClient()
    # Loading the module without the HTTP library sets its flag instead of failing.
    monkeypatch.setitem(sys.modules, "requests", None)
    spec = importlib.util.spec_from_file_location("backend_client_copy", backend_client.__file__)
    copy = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "backend_client_copy", copy)
    spec.loader.exec_module(copy)
    assert (copy.REQUESTS_AVAILABLE, copy.NUMPY_AVAILABLE) == (False, True)


# Requests and their failures ------------------------------------------------------------------


def test_request_sends_query_and_body(service):
    service.answer("POST", "/upload", body={"ok": True})
    client = BackendAPIClient(service.url + "//")
    response = client._request("POST", "/upload", params={"b": 1, "a": "z"}, json={"k": [1, 2]})
    assert response.status_code == 200 and response.json() == {"ok": True}
    method, path, headers, body = service.requests[-1]
    assert (method, path, json.loads(body)) == ("POST", "/upload?b=1&a=z", {"k": [1, 2]})
    assert headers["Content-Type"] == "application/json"


def test_request_joins_without_a_separator(service):
    service.answer("GET", "/apix")
    client = BackendAPIClient(service.url + "/api/")
    client._request("GET", "x", params={"b": 1, "a": "z"})
    assert service.requests[-1][:2] == ("GET", "/apix?b=1&a=z")
    with pytest.raises(TypeError, match="'params'"):
        client._request("GET", "/x", params=[("a", 1)])


def test_error_status_is_logged_and_raised(service, logs):
    client = BackendAPIClient(service.url)
    with pytest.raises(requests.HTTPError) as raised:
        client._request("GET", "/datasets/x", params={"q": 1})
    assert raised.value.response.status_code == 404
    (line,) = logs.messages(logging.ERROR)
    assert line.startswith(f"HTTP error 404 for GET {service.url}/datasets/x: 404 Client Error")


def test_repeated_option_is_a_type_error_before_sending(service, logs):
    client = BackendAPIClient(service.url)
    logs.clear()
    with pytest.raises(TypeError):
        client._request("GET", "/health", timeout=3)
    assert service.requests == [] and logs.messages() == []


def test_refused_connection_and_read_timeout(service, closed_port, logs):
    client = BackendAPIClient(f"http://127.0.0.1:{closed_port}")
    with pytest.raises(requests.ConnectionError):
        client._request("GET", "/health")
    assert logs.messages(logging.ERROR)[-1].startswith(
        f"Connection error for GET http://127.0.0.1:{closed_port}/health: "
    )
    service.answer("GET", "/slow", headers={"X-Slow": "1"})
    client = BackendAPIClient(service.url)
    client.timeout = 0.2  # fields are read at every request
    with pytest.raises(requests.Timeout):
        client._request("GET", "/slow")
    assert logs.messages(logging.ERROR)[-1].startswith(f"Timeout error for GET {service.url}/slow: ")


def test_logged_errors_mask_credentials_but_raised_errors_are_unchanged(service, logs):
    netloc = urlsplit(service.url).netloc
    client = BackendAPIClient(f"http://bob:hunter2@{netloc}", jwt_token="tok-123")
    with pytest.raises(requests.HTTPError) as raised:
        client._request("GET", "/datasets?token=tok-123")
    line = logs.messages(logging.ERROR)[-1]
    assert "hunter2" not in line and "tok-123" not in line and "***@" in line
    assert "bob:hunter2@" in str(raised.value) and "tok-123" in str(raised.value)


def test_close_and_scoped_use(logs):
    client = BackendAPIClient()
    client.close()
    client.close()
    assert logs.messages(logging.INFO)[-2:] == ["Closed BackendAPIClient session"] * 2
    with pytest.raises(KeyError, match="inside"):
        with BackendAPIClient() as scoped:
            assert isinstance(scoped, BackendAPIClient)
            raise KeyError("inside")
    assert logs.messages(logging.INFO)[-1] == "Closed BackendAPIClient session"


# Redirects keep credentials within the service ------------------------------------------------


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_redirect_elsewhere_drops_both_headers(service, other_service, host):
    target = f"http://{host}:{other_service.server.server_port}/landing"
    service.answer("GET", "/health", status=307, headers={"Location": target})
    other_service.answer("GET", "/landing")
    for key, token in (("key-1", None), (None, "tok-1")):
        assert BackendAPIClient(service.url, api_key=key, jwt_token=token).health_check() is True
        received = headers_of(other_service)
        assert "x-api-key" not in received and "authorization" not in received


def test_redirect_within_the_service_keeps_the_headers(service):
    service.answer("GET", "/health", status=302, headers={"Location": "/health/"})
    service.answer("GET", "/health/")
    assert BackendAPIClient(service.url, api_key="key-1").health_check() is True
    assert headers_of(service)["x-api-key"] == "key-1"


# Endpoints ------------------------------------------------------------------------------------

FULL = {
    "id": "6f1", "name": "mnist", "source": "custom", "description": "digits", "num_samples": 70,
    "num_classes": 10, "splits": ["train"], "metadata": {"k": 1}, "extra": True,
}  # fmt: skip


@pytest.mark.parametrize(
    "kwargs, query",
    [
        ({}, "offset=0"),
        ({"source": "", "limit": 0}, "offset=0"),
        ({"source": "huggingface", "limit": 10, "offset": 20}, "offset=20&source=huggingface&limit=10"),
        ({"limit": 10.9}, "offset=0&limit=10"),
    ],
)
def test_list_datasets_query(service, kwargs, query):
    service.answer("GET", "/datasets", body=[])
    assert BackendAPIClient(service.url).list_datasets(**kwargs) == []
    assert service.requests[-1][1] == f"/datasets?{query}"


def test_list_datasets_records_and_defaults(service, logs):
    sparse = {"id": "1", "name": "a"}
    nulls = {"id": "2", "name": "b", "source": None, "splits": None, "metadata": None}
    service.answer("GET", "/datasets", body=[FULL, sparse, nulls])
    full, first, second = BackendAPIClient(service.url).list_datasets()
    assert full == BackendDatasetInfo("6f1", "mnist", "custom", "digits", 70, 10, ["train"], {"k": 1})
    assert (first.source, first.splits, first.metadata, first.num_samples) == ("unknown", [], {}, None)
    assert (second.source, second.splits, second.metadata) == (None, None, None)
    assert logs.messages(logging.INFO)[-1] == "Listed 3 datasets from backend"
    service.answer("GET", "/datasets", body=[FULL, {"name": "no id"}])
    logs.clear()
    with pytest.raises(KeyError, match="id"):
        BackendAPIClient(service.url).list_datasets()
    assert "Listed" not in " ".join(logs.messages())
    service.answer("GET", "/datasets", body=[FULL, "not an object"])
    with pytest.raises(TypeError):
        BackendAPIClient(service.url).list_datasets()


def test_list_datasets_argument_kinds(service):
    client = BackendAPIClient(service.url)
    for kwargs, name in (({"source": 3}, "source"), ({"limit": "10"}, "limit"), ({"offset": None}, "offset")):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            client.list_datasets(**kwargs)
    assert service.requests == []


def test_get_dataset_encodes_the_identifier_as_one_segment(service, logs):
    service.answer("GET", "/datasets/a%2Fb%3Fc%20d", body=FULL)
    dataset = BackendAPIClient(service.url).get_dataset("a/b?c d")
    assert service.requests[-1][1] == "/datasets/a%2Fb%3Fc%20d" and dataset.name == "mnist"
    assert logs.messages(logging.INFO)[-1] == (
        "Retrieved dataset: BackendDatasetInfo(id='6f1', name='mnist', source='custom', samples=70, classes=10)"
    )


@pytest.mark.parametrize("dataset_id", ["", ".", ".."])
def test_dot_segments_are_refused_before_any_request(service, dataset_id):
    client = BackendAPIClient(service.url)
    for call in (
        client.get_dataset,
        client.delete_dataset,
        client.get_dataset_statistics,
        client.download_dataset_data,
    ):
        with pytest.raises(ValueError, match="dataset_id must name a dataset"):
            call(dataset_id)
    assert service.requests == []


def test_download_numpy_and_json(service, logs):
    service.answer(
        "GET", "/datasets/d1/download", body=npz(x=np.arange(300.0).reshape(100, 3), y=np.arange(100))
    )
    client = BackendAPIClient(service.url)
    x, y = client.download_dataset_data("d1")
    assert x.shape == (100, 3) and y[-1] == 99
    assert service.requests[-1][1] == "/datasets/d1/download?split=train&format=numpy"
    assert logs.messages(logging.INFO)[-1] == "Downloaded train split for dataset d1: 100 samples"
    service.answer("GET", "/datasets/d1/download", body={"x": [[1, 2], [3, 4]], "y": [0.5, 1.5]})
    logs.clear()
    x, y = client.download_dataset_data("d1", split="test", format="json")
    assert x.tolist() == [[1, 2], [3, 4]] and x.dtype.kind == "i" and y.tolist() == [0.5, 1.5]
    assert logs.messages() == []
    service.answer("GET", "/datasets/d1/download", body={"x": [1]})
    with pytest.raises(KeyError):
        client.download_dataset_data("d1", format="json")


def test_download_refusals(service):
    client = BackendAPIClient(service.url)
    with pytest.raises(ValueError, match=r"^Unsupported format: NUMPY. Use 'numpy', 'json', or 'csv'$"):
        client.download_dataset_data("d1", format="NUMPY")
    assert service.requests == []
    with pytest.raises(requests.HTTPError):
        client.download_dataset_data("unknown", format="csv")
    service.answer("GET", "/datasets/d1/download", body=b"a,b\n")
    with pytest.raises(NotImplementedError, match="CSV format support not yet implemented"):
        client.download_dataset_data("d1", format="csv")
    assert len(service.requests) == 2
    service.answer(
        "GET", "/datasets/d1/download", body=npz(x=np.array([{"a": 1}], dtype=object), y=np.zeros(1))
    )
    with pytest.raises(ValueError):
        client.download_dataset_data("d1")
    service.answer("GET", "/datasets/d1/download", body=npz(x=np.zeros(2)))
    with pytest.raises(KeyError):
        client.download_dataset_data("d1")
    service.answer("GET", "/datasets/d1/download", body=b"not an archive")
    with pytest.raises(ValueError):
        client.download_dataset_data("d1")


def test_import_delete_statistics_and_pipeline(service, logs):
    client = BackendAPIClient(service.url)
    service.answer("POST", "/datasets/huggingface/import", body=FULL)
    dataset = client.import_huggingface_dataset("fashion_mnist", "", {})
    assert (
        json.loads(service.requests[-1][3]) == {"dataset_name": "fashion_mnist"}
        and dataset.source == "huggingface"
    )
    assert logs.messages(logging.INFO)[-1].startswith(
        "Imported HuggingFace dataset: BackendDatasetInfo(id='6f1'"
    )
    client.import_huggingface_dataset("x", "cfg", {"train": "train"})
    assert list(json.loads(service.requests[-1][3])) == ["dataset_name", "dataset_config", "split_mapping"]

    service.answer("DELETE", "/datasets/d1", status=204)
    assert client.delete_dataset("d1") is True
    assert logs.messages(logging.INFO)[-1] == "Deleted dataset d1"

    service.answer("GET", "/datasets/d1/statistics", body={"mean": [0.5]})
    assert client.get_dataset_statistics("d1") == {"mean": [0.5]}
    service.answer("GET", "/datasets/d1/statistics", body=b"null")
    assert client.get_dataset_statistics("d1") is None
    service.answer("GET", "/datasets/d1/statistics", body=[1, 2])
    with pytest.raises(TypeError):
        client.get_dataset_statistics("d1")
    assert logs.messages(logging.INFO)[-1] == "Retrieved statistics for dataset d1"

    steps = [{"type": "HorizontalFlip", "p": 0.5}]
    service.answer("POST", "/datasets/augmentation/pipeline", body={"pipeline_id": "p-9"})
    assert client.create_augmentation_pipeline("d1", steps) == "p-9"
    assert json.loads(service.requests[-1][3]) == {"dataset_id": "d1", "transformations": steps}
    service.answer("POST", "/datasets/augmentation/pipeline", body={"pipeline_id": 7})
    with pytest.raises(TypeError):
        client.create_augmentation_pipeline("d1", steps)
    assert logs.messages(logging.INFO)[-1] == "Created augmentation pipeline 7 for dataset d1"
    service.answer("POST", "/datasets/augmentation/pipeline", body={})
    with pytest.raises(KeyError):
        client.create_augmentation_pipeline("d1", steps)
    with pytest.raises(TypeError, match="'transformations'"):
        client.create_augmentation_pipeline("d1", tuple(steps))


def test_health_check(service, closed_port, logs):
    client = BackendAPIClient(service.url)
    service.answer("GET", "/health", status=204)
    assert client.health_check() is False and logs.messages(logging.ERROR) == []
    service.answer("GET", "/health", status=500)
    assert client.health_check() is False
    first, second = logs.messages(logging.ERROR)
    assert first.startswith("HTTP error 500 for GET") and second.startswith(
        "Health check failed: 500 Server Error"
    )
    logs.clear()
    assert BackendAPIClient(f"http://127.0.0.1:{closed_port}").health_check() is False
    first, second = logs.messages(logging.ERROR)
    assert first.startswith("Connection error for GET") and second.startswith("Health check failed: ")


# Whole-request deadlines ----------------------------------------------------------------------


class Trickle:
    """A raw server that sends an answer one byte at a time; ``endless`` keeps sending body bytes
    until the client hangs up."""

    def __init__(self, answer: bytes, pause: float, endless: bool = False) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.stop = threading.Event()

        def serve() -> None:
            self.listener.settimeout(0.1)
            while not self.stop.is_set():
                try:
                    connection, _ = self.listener.accept()
                except OSError:
                    continue
                threading.Thread(target=talk, args=(connection,), daemon=True).start()

        def talk(connection: socket.socket) -> None:
            with connection:
                connection.recv(65536)
                data = itertools.chain(answer, itertools.repeat(ord("x")) if endless else ())
                try:
                    for byte in data:
                        if self.stop.wait(pause):
                            return
                        connection.sendall(bytes((byte,)))
                except OSError:
                    pass  # the client hung up

        threading.Thread(target=serve, daemon=True).start()

    def close(self) -> None:
        self.stop.set()
        self.listener.close()


def trickle_answer(body: bytes) -> bytes:
    head = f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


@pytest.fixture
def trickle():
    started: list[Trickle] = []

    def start(answer: bytes, pause: float = 0.02, endless: bool = False) -> Trickle:
        started.append(Trickle(answer, pause, endless))
        return started[-1]

    yield start
    for server in started:
        server.close()


def test_a_trickled_answer_is_cut_at_the_request_deadline(trickle, logs):
    import time

    body = json.dumps({"id": "7", "name": "mnist", "source": "custom"}).encode()
    server = trickle(trickle_answer(body), pause=0.03)  # about 3.6 s for the whole answer
    client = BackendAPIClient(server.url, timeout=1)
    started = time.monotonic()
    with pytest.raises(requests.Timeout):
        client.get_dataset("7")
    assert time.monotonic() - started < 2.5  # each byte came well within the time-out
    assert logs.messages(logging.ERROR)[-1].startswith(f"Timeout error for GET {server.url}/datasets/7: ")


@pytest.mark.parametrize("headers_done", [False, True])
def test_health_check_ends_on_an_endless_trickle(trickle, logs, headers_done):
    # Either the status line never ends, or the body never does.
    answer = b"HTTP/1.1 200 OK\r\nX-Pad: " if not headers_done else b"HTTP/1.1 200 OK\r\n\r\n"
    server = trickle(answer, pause=0.01, endless=True)
    client = BackendAPIClient(server.url, timeout=1)
    assert client.health_check() is False
    assert logs.messages(logging.ERROR)[-1].startswith("Health check failed: ")


def test_a_whole_answer_within_the_deadline_is_returned(trickle):
    body = json.dumps({"id": "7", "name": "mnist", "source": "custom"}).encode()
    server = trickle(trickle_answer(body), pause=0.001)
    assert BackendAPIClient(server.url, timeout=5).get_dataset("7").name == "mnist"


def test_fractional_time_outs_are_kept(service):
    service.answer("GET", "/health")
    client = BackendAPIClient(service.url, timeout=0.5)
    assert client.timeout == 0.5 and client.health_check() is True


@pytest.mark.parametrize("timeout", [0, 0.0, -1, float("nan"), float("inf")])
def test_time_outs_that_allow_no_request_are_refused(timeout):
    with pytest.raises(ValueError, match="timeout"):
        BackendAPIClient(timeout=timeout)


@pytest.mark.parametrize("location", ["http://127.0.0.1:99999999/x", "http://127.0.0.1:port/x"])
def test_redirect_to_an_unreadable_port_is_an_invalid_address(service, logs, location):
    service.answer("GET", "/health", status=302, headers={"Location": location})
    client = BackendAPIClient(service.url, api_key="key-1")
    with pytest.raises(requests.exceptions.InvalidURL):
        client._request("GET", "/health")
    assert logs.messages(logging.ERROR)[-1].startswith(f"Request error for GET {service.url}/health: ")
    assert client.health_check() is False


# Response size cap ------------------------------------------------------------------------------


def gzip_bomb(size: int) -> bytes:
    """A gzip body of ``size`` zero bytes, a few kilobytes on the wire."""
    import zlib

    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (1 << 20)
    return b"".join(packer.compress(block) for _ in range(size >> 20)) + packer.flush()


ENDPOINTS = [
    ("GET", "/datasets", lambda c: c.list_datasets()),
    ("GET", "/datasets/d1", lambda c: c.get_dataset("d1")),
    ("GET", "/datasets/d1/download", lambda c: c.download_dataset_data("d1")),
    ("GET", "/datasets/d1/download", lambda c: c.download_dataset_data("d1", format="json")),
    ("POST", "/datasets/huggingface/import", lambda c: c.import_huggingface_dataset("mnist")),
    ("DELETE", "/datasets/d1", lambda c: c.delete_dataset("d1")),
    ("GET", "/datasets/d1/statistics", lambda c: c.get_dataset_statistics("d1")),
    ("POST", "/datasets/augmentation/pipeline", lambda c: c.create_augmentation_pipeline("d1", [])),
    ("GET", "/health", lambda c: c._request("GET", "/health")),
]


def test_the_default_cap_is_at_most_one_gibibyte():
    client = BackendAPIClient()
    assert 0 < client.max_response_bytes <= 2**30
    assert BackendAPIClient(max_response_bytes=2048.9).max_response_bytes == 2048


@pytest.mark.parametrize("method, path, call", ENDPOINTS)
def test_a_body_past_the_cap_fails_every_endpoint_naming_the_limit(service, logs, method, path, call):
    service.answer(method, path, body=gzip_bomb(16 << 20), headers={"Content-Encoding": "gzip"})
    client = BackendAPIClient(service.url, max_response_bytes=1 << 20)
    with pytest.raises(backend_client.ResponseTooLarge, match=r"max_response_bytes \(1048576 bytes\)"):
        call(client)
    assert logs.messages(logging.ERROR)[-1].startswith(f"Request error for {method} {service.url}{path}: ")
    assert "max_response_bytes (1048576 bytes)" in logs.messages(logging.ERROR)[-1]


def test_health_check_reports_a_body_past_the_cap(service, logs):
    service.answer("GET", "/health", body=gzip_bomb(8 << 20), headers={"Content-Encoding": "gzip"})
    client = BackendAPIClient(service.url, max_response_bytes=1 << 20)
    assert client.health_check() is False
    first, second = logs.messages(logging.ERROR)
    assert "max_response_bytes (1048576 bytes)" in first
    assert second.startswith("Health check failed: Response body exceeds max_response_bytes")


def test_a_redirect_body_past_the_cap_fails_before_the_redirect_is_followed(service, logs):
    service.answer(
        "GET",
        "/datasets/d1",
        status=302,
        body=gzip_bomb(8 << 20),
        headers={"Content-Encoding": "gzip", "Location": "/datasets/d2"},
    )
    service.answer("GET", "/datasets/d2", body=FULL)
    client = BackendAPIClient(service.url, max_response_bytes=1 << 20)
    with pytest.raises(backend_client.ResponseTooLarge):
        client.get_dataset("d1")
    assert [request[1] for request in service.requests] == ["/datasets/d1"]


def test_a_body_up_to_the_cap_is_read_whole(service):
    x = np.arange(1000.0).reshape(250, 4)
    archive = npz(x=x, y=np.arange(250))
    service.answer("GET", "/datasets/d1/download", body=archive)
    client = BackendAPIClient(service.url, max_response_bytes=len(archive))
    np.testing.assert_array_equal(client.download_dataset_data("d1")[0], x)
    client.max_response_bytes = len(archive) - 1  # read at every request, checked when set
    with pytest.raises(
        backend_client.ResponseTooLarge, match=f"max_response_bytes \\({len(archive) - 1} bytes"
    ):
        client.download_dataset_data("d1")


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf"), 0, -1, 0.5])
def test_caps_that_allow_no_body_are_refused_by_name(value):
    with pytest.raises(ValueError, match="'max_response_bytes'"):
        BackendAPIClient(max_response_bytes=value)
    client = BackendAPIClient()
    with pytest.raises(ValueError, match="'max_response_bytes'"):
        client.max_response_bytes = value
    with pytest.raises(TypeError, match="'max_response_bytes'"):
        BackendAPIClient(max_response_bytes="1024")


# Credentials with blanks, line breaks and control characters -------------------------------------

# Each password is made of two words that appear nowhere else, so any piece of it is noticed.
SPACED_PASSWORDS = [
    "hunter two",
    "hunter\ttwo",
    "hunter\ntwo",
    "hunter\r\ntwo",
    "hunter%20two",
    " hunter two ",
]


@pytest.mark.parametrize("password", SPACED_PASSWORDS)
def test_a_base_address_password_never_shows(closed_port, logs, password):
    client = BackendAPIClient(f"http://bob:{password}@127.0.0.1:{closed_port}/api/")
    assert (
        repr(client)
        == f"BackendAPIClient(base_url='http://***@127.0.0.1:{closed_port}/api', unauthenticated)"
    )
    with pytest.raises(requests.RequestException):
        client.get_dataset("d1")
    assert client.health_check() is False
    shown = [repr(client), *logs.messages()]
    assert len(logs.messages(logging.ERROR)) == 3
    assert not [line for line in shown if "hunter" in line or "two" in line]


@pytest.mark.parametrize(
    "key", ["k3y-secret\n", "k3y-secret\r\n", " k3y-secret", "k3y secret", "k3y\x00", "k3y\u200b"]
)
@pytest.mark.parametrize("argument", ["api_key", "jwt_token"])
def test_keys_holding_whitespace_or_control_characters_are_refused_by_name(argument, key):
    for build in (BackendAPIClient, create_backend_client):
        with pytest.raises(ValueError, match=f"^Argument '{argument}' must not hold whitespace") as refused:
            build(**{argument: key})
        assert "k3y" not in str(refused.value)
