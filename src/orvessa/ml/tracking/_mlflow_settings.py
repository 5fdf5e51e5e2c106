"""MLflow's own process-wide settings that the tracker and the training callback rely on.

MLflow reads its request settings from the environment at every request. Its defaults let one
request to a server that cannot be reached take about four minutes (seven retries with a doubling
back-off, two minutes of time-out each), so a training script would stall there before its tracker
gave up. Where the user has not chosen otherwise, a request here gets one retry and a time-out of
ten seconds: an unreachable server costs at most about twenty seconds (a refused connection far
less). A setting already in the environment is kept.

At the end of every run MLflow prints the run's and the experiment's web addresses, built from the
tracking address whole; with credentials in that address the print is switched off, since it would
show them on the console.
"""

from __future__ import annotations

import os

from orvessa._redact import redact_url

__all__ = ["REQUEST_LIMITS", "SUPPRESS_LINKS", "bound_requests", "hide_run_links"]

# Seconds a request may wait to connect and for each read, and retries after the first attempt.
REQUEST_LIMITS = {"MLFLOW_HTTP_REQUEST_TIMEOUT": "10", "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "1"}
SUPPRESS_LINKS = "MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT"


def bound_requests() -> None:
    """Sets MLflow's request time-out and retries, where the environment does not set them."""
    for name, value in REQUEST_LIMITS.items():
        os.environ.setdefault(name, value)


def hide_run_links(*addresses: object) -> None:
    """Switches MLflow's console links off when any of the addresses carries credentials."""
    if any(isinstance(address, str) and redact_url(address) != address for address in addresses):
        os.environ[SUPPRESS_LINKS] = "true"
