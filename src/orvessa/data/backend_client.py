"""Synchronous REST client of the dataset service: listing, fetching, downloading, importing,
deleting and describing datasets.

Every endpoint goes through ``BackendAPIClient._request``, which logs each request error once and
raises it again unchanged. Each request is bounded in time as a whole (``timeout``) and in the size
of every body it reads, once decoded (``max_response_bytes``, 1 GiB by default): a small compressed
answer cannot inflate past the cap. Credentials stay with the service: a redirect to another
scheme, host or port drops both authentication headers, and logs and text forms mask the
credentials of the base address (passwords with blanks or line breaks included), those of any
other address, and the key and token themselves in every printed form. A key or token holding
whitespace or a control character is refused at construction. A dataset identifier travels as one
percent-encoded path segment, so it can neither add segments nor start a query; "", "." and "..",
which the HTTP library would resolve away, are refused before any request.
"""

from __future__ import annotations

import io
import logging
from dataclasses import dataclass
from typing import Any, Optional
from urllib.parse import quote, urlsplit

from orvessa._checks import as_text, at_least, checked, positive, setting
from orvessa._redact import check_secret, redact_text, redact_url

try:
    import requests
except ImportError as error:  # only the library's own absence; a broken install still fails
    if error.name != "requests":
        raise
    requests = None  # type: ignore[assignment]
try:
    import numpy as np
except ImportError as error:
    if error.name != "numpy":
        raise
    np = None  # type: ignore[assignment]

REQUESTS_AVAILABLE = requests is not None
NUMPY_AVAILABLE = np is not None
if REQUESTS_AVAILABLE:
    from ._request_deadline import DeadlineAdapter, ResponseTooLarge, request_within
else:  # no client can be built, so none of its requests can fail
    ResponseTooLarge = None  # type: ignore[assignment,misc]

logger = logging.getLogger(__name__)

__all__ = [
    "REQUESTS_AVAILABLE",
    "NUMPY_AVAILABLE",
    "BackendDatasetInfo",
    "BackendAPIClient",
    "ResponseTooLarge",
    "create_backend_client",
]

DEFAULT_BASE_URL = "http://localhost:8000"
# The largest body, once decoded, that a request reads by default: room for any dataset download
# the service sends whole, far below what would exhaust a machine.
DEFAULT_MAX_RESPONSE_BYTES = 1 << 30
_FORMATS = ("numpy", "json", "csv")
_DEFAULT_PORTS = {"http": 80, "https": 443}


@dataclass
class BackendDatasetInfo:
    """One dataset of the service."""

    id: str
    name: str
    source: str
    description: Optional[str] = None
    num_samples: Optional[int] = None
    num_classes: Optional[int] = None
    splits: Optional[list[str]] = None
    metadata: Optional[dict[str, Any]] = None

    def __repr__(self) -> str:
        return (
            f"BackendDatasetInfo(id='{self.id}', name='{self.name}', source='{self.source}', "
            f"samples={self.num_samples}, classes={self.num_classes})"
        )


def _origin(url: str) -> tuple[str, Optional[str], Optional[int]]:
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as error:  # a port out of range or not a number
        raise requests.exceptions.InvalidURL(f"Invalid URL {redact_url(url)!r}: {error}") from None
    scheme = parts.scheme.lower()
    return scheme, parts.hostname, port or _DEFAULT_PORTS.get(scheme)


def _time_out(value: Any, name: str) -> float:
    """Seconds a whole request may take: a finite number above 0, fractions kept."""
    seconds = positive(value, name)
    return value if type(value) is int else seconds


if REQUESTS_AVAILABLE:

    class _ServiceSession(requests.Session):
        """A session whose redirects keep the credentials within the service only."""

        def rebuild_auth(self, prepared_request: Any, response: Any) -> None:
            # The library strips only Authorization, and only on a change of host.
            if _origin(response.request.url) != _origin(prepared_request.url):
                prepared_request.headers.pop("Authorization", None)
                prepared_request.headers.pop("X-API-Key", None)
            super().rebuild_auth(prepared_request, response)


def _path_segment(dataset_id: str) -> str:
    """The identifier as one percent-encoded path segment."""
    if dataset_id in ("", ".", ".."):
        raise ValueError(f"dataset_id must name a dataset, got {dataset_id!r}")
    return quote(dataset_id, safe="")


def _dataset_info(entry: Any, source: Optional[str] = None) -> BackendDatasetInfo:
    """A record from one JSON dataset object; present members are taken as they are."""
    if not isinstance(entry, dict):
        raise TypeError(f"a dataset must be a JSON object, got {type(entry).__name__}")
    return BackendDatasetInfo(
        id=entry["id"],
        name=entry["name"],
        source=source if source is not None else entry.get("source", "unknown"),
        description=entry.get("description"),
        num_samples=entry.get("num_samples"),
        num_classes=entry.get("num_classes"),
        splits=entry["splits"] if "splits" in entry else [],
        metadata=entry["metadata"] if "metadata" in entry else {},
    )


def _key(value: Any, name: str) -> Optional[str]:
    """An API key or token: text or none, without whitespace or control characters."""
    return check_secret(None if value is None else as_text(value, name), name)


class BackendAPIClient:
    """Client of the dataset service over one HTTP session, authenticated by a bearer token or an
    API key (the token wins), with a time-out in seconds for each whole request and a cap on the
    decoded size of every body it reads."""

    # Read at every request; checked whenever they are set.
    timeout = setting(_time_out)
    max_response_bytes = setting(at_least(1))

    @checked(base_url=str, api_key=_key, jwt_token=_key, verify_ssl=bool)
    def __init__(
        self,
        base_url: str = DEFAULT_BASE_URL,
        api_key: Optional[str] = None,
        jwt_token: Optional[str] = None,
        timeout: int = 30,
        verify_ssl: bool = True,
        max_response_bytes: int = DEFAULT_MAX_RESPONSE_BYTES,
    ) -> None:
        if not REQUESTS_AVAILABLE:
            raise ImportError(
                "requests library is required for BackendAPIClient. Install it with: pip install requests"
            )
        if not NUMPY_AVAILABLE:
            raise ImportError(
                "numpy library is required for BackendAPIClient. Install it with: pip install numpy"
            )
        self.base_url = base_url.rstrip("/")
        self.api_key = api_key
        self.jwt_token = jwt_token
        self.timeout = timeout
        self.verify_ssl = verify_ssl
        self.max_response_bytes = max_response_bytes
        self.session = _ServiceSession()
        for prefix in ("http://", "https://"):
            self.session.mount(prefix, DeadlineAdapter())
        if jwt_token:
            self.session.headers["Authorization"] = f"Bearer {jwt_token}"
        elif api_key:
            self.session.headers["X-API-Key"] = api_key
        logger.info(f"Initialized BackendAPIClient for {redact_url(self.base_url)}")

    def _masked(self, text: str) -> str:
        return redact_text(text, (self.api_key, self.jwt_token), (self.base_url,))

    @checked(method=str, endpoint=str, params=(dict, None), json=(dict, None))
    def _request(
        self,
        method: str,
        endpoint: str,
        params: Optional[dict[str, Any]] = None,
        json: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> Any:
        """The response of one request, whose status is below 400, read whole within ``timeout``
        seconds and at most ``max_response_bytes`` long once decoded; request errors are logged
        once (address and message masked) and raised again."""
        url = self.base_url + endpoint
        timeout = self.timeout
        try:
            response = request_within(
                self.session,
                timeout,
                self.max_response_bytes,
                method=method,
                url=url,
                params=params,
                json=json,
                timeout=timeout,
                verify=self.verify_ssl,
                **kwargs,
            )
            response.raise_for_status()
            return response
        except requests.exceptions.HTTPError as error:
            status = error.response.status_code if error.response is not None else None
            self._log_failure(f"HTTP error {status}", method, url, error)
            raise
        except requests.exceptions.ConnectionError as error:
            self._log_failure("Connection error", method, url, error)
            raise
        except requests.exceptions.Timeout as error:
            self._log_failure("Timeout error", method, url, error)
            raise
        except requests.exceptions.RequestException as error:
            self._log_failure("Request error", method, url, error)
            raise

    def _log_failure(self, kind: str, method: str, url: str, error: Exception) -> None:
        # Masked before the query is cut off: a password may hold a "?" or "#" itself.
        address = self._masked(redact_url(url)).split("?", 1)[0].split("#", 1)[0]
        logger.error(f"{kind} for {method} {address}: {self._masked(str(error))}")

    def close(self) -> None:
        self.session.close()
        logger.info("Closed BackendAPIClient session")

    def __enter__(self) -> BackendAPIClient:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        authenticated = bool(self.api_key) or bool(self.jwt_token)
        auth = "authenticated" if authenticated else "unauthenticated"
        return f"BackendAPIClient(base_url='{redact_url(self.base_url)}', {auth})"

    # Endpoints

    @checked(source=(str, None), limit=(int, None), offset=int)
    def list_datasets(
        self, source: Optional[str] = None, limit: Optional[int] = None, offset: int = 0
    ) -> list[BackendDatasetInfo]:
        params: dict[str, Any] = {"offset": offset}
        if source:
            params["source"] = source
        if limit:
            params["limit"] = limit
        entries = self._request("GET", "/datasets", params=params).json()
        if not isinstance(entries, list):
            raise TypeError(f"the dataset listing must be a JSON array, got {type(entries).__name__}")
        datasets = [_dataset_info(entry) for entry in entries]
        logger.info(f"Listed {len(datasets)} datasets from backend")
        return datasets

    @checked(dataset_id=str)
    def get_dataset(self, dataset_id: str) -> BackendDatasetInfo:
        response = self._request("GET", f"/datasets/{_path_segment(dataset_id)}")
        dataset = _dataset_info(response.json())
        logger.info(f"Retrieved dataset: {dataset}")
        return dataset

    @checked(dataset_id=str, split=str, format=str)
    def download_dataset_data(
        self, dataset_id: str, split: str = "train", format: str = "numpy"
    ) -> tuple[Any, Any]:
        """(x, y) of one split, from an NPZ archive (pickled objects refused) or a JSON object."""
        if format not in _FORMATS:
            raise ValueError(f"Unsupported format: {format}. Use 'numpy', 'json', or 'csv'")
        response = self._request(
            "GET",
            f"/datasets/{_path_segment(dataset_id)}/download",
            params={"split": split, "format": format},
        )
        if format == "numpy":
            loaded = np.load(io.BytesIO(response.content), allow_pickle=False)
            if not isinstance(loaded, np.lib.npyio.NpzFile):
                raise ValueError("the download is a single array, not an NPZ archive holding x and y")
            with loaded as archive:
                x, y = archive["x"], archive["y"]
            logger.info(f"Downloaded {split} split for dataset {dataset_id}: {x.shape[0]} samples")
            return x, y
        if format == "json":
            body = response.json()
            return np.array(body["x"]), np.array(body["y"])
        raise NotImplementedError("CSV format support not yet implemented")

    @checked(dataset_name=str, dataset_config=(str, None), split_mapping=(dict, None))
    def import_huggingface_dataset(
        self,
        dataset_name: str,
        dataset_config: Optional[str] = None,
        split_mapping: Optional[dict[str, str]] = None,
    ) -> BackendDatasetInfo:
        body: dict[str, Any] = {"dataset_name": dataset_name}
        if dataset_config:
            body["dataset_config"] = dataset_config
        if split_mapping:
            body["split_mapping"] = split_mapping
        response = self._request("POST", "/datasets/huggingface/import", json=body)
        dataset = _dataset_info(response.json(), source="huggingface")
        logger.info(f"Imported HuggingFace dataset: {dataset}")
        return dataset

    @checked(dataset_id=str)
    def delete_dataset(self, dataset_id: str) -> bool:
        self._request("DELETE", f"/datasets/{_path_segment(dataset_id)}")
        logger.info(f"Deleted dataset {dataset_id}")
        return True

    @checked(dataset_id=str)
    def get_dataset_statistics(self, dataset_id: str) -> Optional[dict[str, Any]]:
        statistics = self._request("GET", f"/datasets/{_path_segment(dataset_id)}/statistics").json()
        logger.info(f"Retrieved statistics for dataset {dataset_id}")
        if statistics is None or isinstance(statistics, dict):
            return statistics
        raise TypeError(f"dataset statistics must be a JSON object, got {type(statistics).__name__}")

    @checked(dataset_id=str, transformations=list)
    def create_augmentation_pipeline(
        self, dataset_id: str, transformations: list[dict[str, Any]]
    ) -> Optional[str]:
        body = {"dataset_id": dataset_id, "transformations": transformations}
        pipeline_id = self._request("POST", "/datasets/augmentation/pipeline", json=body).json()[
            "pipeline_id"
        ]
        logger.info(f"Created augmentation pipeline {pipeline_id} for dataset {dataset_id}")
        if pipeline_id is None or isinstance(pipeline_id, str):
            return pipeline_id
        raise TypeError(f"pipeline_id must be text, got {type(pipeline_id).__name__}")

    def health_check(self) -> bool:
        """True exactly when the service answers 200; failures are logged, never raised."""
        try:
            return self._request("GET", "/health").status_code == 200
        except Exception as error:
            logger.error(self._masked(f"Health check failed: {error}"))
            return False


@checked(base_url=str, api_key=_key, jwt_token=_key)
def create_backend_client(
    base_url: str = DEFAULT_BASE_URL, api_key: Optional[str] = None, jwt_token: Optional[str] = None
) -> BackendAPIClient:
    return BackendAPIClient(base_url, api_key, jwt_token)
