"""Throwaway servers on 127.0.0.1 for the tests that need a real one: a PostgreSQL cluster (made
with ``initdb`` in a temporary folder, run as the ``postgres`` user when the tests run as root,
since the server refuses root) and an ``mlflow server`` on a SQLite back end.

Each starts on a free port, is waited for until it answers, and is stopped by its own process id.
A server that cannot start raises ``ServerError`` with its log, so the test fails with the cause.
"""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

# Seconds a server gets to answer; a slow two-core machine still starts either in a few.
_START_SECONDS = 120.0


class ServerError(RuntimeError):
    pass


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _tail(path: Path, lines: int = 40) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError as error:
        return f"(no log: {error})"


def _postgres_bin() -> Path:
    """The folder of ``initdb`` and ``pg_ctl``: on the PATH, else the newest Debian install."""
    found = shutil.which("initdb")
    if found:
        return Path(found).parent
    installed = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if not installed:
        raise ServerError("PostgreSQL is not installed (no initdb); `make test` installs Debian's postgresql")
    return Path(installed[-1]).parent


def _run_as(user: pwd.struct_passwd | None, command: list[str], log: Path) -> None:
    """Runs a server tool (as ``user`` when given), its output appended to ``log``."""
    if user is not None:
        command = ["runuser", "-u", user.pw_name, "--", *command]
    with log.open("ab") as out:
        done = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, timeout=_START_SECONDS)
    if done.returncode != 0:
        raise ServerError(f"{' '.join(command)} failed ({done.returncode}):\n{_tail(log)}")


@dataclass
class PostgresServer:
    """A running cluster: ``url(database)`` is a SQLAlchemy address with the user's password."""

    port: int
    user: str
    password: str

    def url(self, database: str) -> str:
        return f"postgresql+psycopg://{self.user}:{quote(self.password, safe='')}@127.0.0.1:{self.port}/{database}"

    def create_database(self, name: str) -> None:
        import psycopg

        with psycopg.connect(
            host="127.0.0.1", port=self.port, user=self.user, password=self.password, dbname="postgres"
        ) as connection:
            connection.autocommit = True
            connection.execute(f'CREATE DATABASE "{name}"')


@contextlib.contextmanager
def postgres_server(user: str = "tuner", password: str = "Zx/9+qw==") -> Iterator[PostgresServer]:
    """A fresh cluster whose one superuser logs in with a password over TCP on 127.0.0.1 only."""
    binaries = _postgres_bin()
    runner = pwd.getpwnam("postgres") if os.geteuid() == 0 else None
    with tempfile.TemporaryDirectory(prefix="orvessa-pg-") as folder:
        root = Path(folder)
        data, sockets, log = root / "data", root / "sockets", root / "server.log"
        sockets.mkdir()
        secret = root / "password"
        secret.write_text(password + "\n")
        log.touch()
        if runner is not None:
            for path in (root, sockets, secret, log):
                os.chown(path, runner.pw_uid, runner.pw_gid)
        _run_as(
            runner,
            [
                str(binaries / "initdb"),
                "-D",
                str(data),
                "-U",
                user,
                f"--pwfile={secret}",
                "--auth=scram-sha-256",
                "--encoding=UTF8",
                "--no-sync",
            ],
            log,
        )
        port = free_port()
        options = f"-c listen_addresses=127.0.0.1 -p {port} -k {sockets} -c fsync=off -c max_connections=50"
        _run_as(
            runner,
            [
                str(binaries / "pg_ctl"),
                "-D",
                str(data),
                "-l",
                str(log),
                "-o",
                options,
                "-w",
                "-t",
                "60",
                "start",
            ],
            log,
        )
        try:
            yield PostgresServer(port=port, user=user, password=password)
        finally:
            _run_as(runner, [str(binaries / "pg_ctl"), "-D", str(data), "-m", "immediate", "stop"], log)


class MlflowServer:
    """``mlflow server`` on a SQLite back end with artifacts in a temporary folder. It starts when
    made; ``wait_ready`` waits for its ``/health`` answer, so its start-up can overlap other work."""

    def __init__(self) -> None:
        self._folder = tempfile.TemporaryDirectory(prefix="orvessa-mlflow-")
        root = Path(self._folder.name)
        self.log = root / "server.log"
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        command = [
            str(Path(sys.executable).with_name("mlflow")),
            "server",
            "--backend-store-uri",
            f"sqlite:///{root / 'mlflow.db'}",
            "--artifacts-destination",
            (root / "artifacts").as_uri(),
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--workers",
            "1",
        ]
        with self.log.open("wb") as out:
            self._process = subprocess.Popen(
                command, stdout=out, stderr=subprocess.STDOUT, start_new_session=True
            )

    def wait_ready(self) -> None:
        _wait_for_health(self._process, f"{self.url}/health", self.log)

    def stop(self) -> None:
        try:
            _stop(self._process)
        finally:
            self._folder.cleanup()


def _wait_for_health(server: subprocess.Popen, health: str, log: Path) -> None:
    deadline = time.monotonic() + _START_SECONDS
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise ServerError(f"mlflow server ended with {server.returncode}:\n{_tail(log)}")
        with contextlib.suppress(OSError):
            with urllib.request.urlopen(health, timeout=2) as answer:
                if answer.status == 200:
                    return
        time.sleep(0.2)
    raise ServerError(f"mlflow server did not answer {health} within {_START_SECONDS:.0f} s:\n{_tail(log)}")


def _stop(server: subprocess.Popen) -> None:
    """Stops the server's process group (its web workers too), by the server's own process id."""
    if server.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(server.pid, 15)
    try:
        server.wait(timeout=15)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(server.pid, 9)
        server.wait(timeout=15)
