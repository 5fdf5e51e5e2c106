"""``EnhancedBackendManager``: a registry of named backends that are created on first use, probed
for health (also by a background thread) and chosen by priority and success rate.

Backends are registered by class (created with a configuration), as live instances, or by module
path and factory name (imported at load; only trusted code belongs there, since loading runs it).
Backends are duck-typed: the probe uses ``health_check``, ``is_available`` or ``get_capabilities``,
unloading calls ``close``. A ``close`` that returns an awaitable (a coroutine backend's) is run to
completion before unloading returns, on a helper thread with its own event loop (so also when the
caller is inside a running loop, as at the end of an ``asyncio.run`` main), for at most
``_CLOSE_WAIT_SECONDS``; a close that fails or runs out is logged with the backend's name.

One plain lock serialises registration, loading, unloading and removal. It is not re-entrant:
code that runs under it (a backend's constructor or ``close``, a module factory or import, the
probed operations) must not call those operations of the manager. Health records are written under
a second, inner lock that never covers a call into a backend; a probe writes its outcome only while
the entry still holds the instance it probed, so a probe that outlives an unload changes nothing.
"""

from __future__ import annotations

import asyncio
import functools
import importlib
import inspect
import logging
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from enum import Enum
from typing import Any

from .._checks import as_int, at_most, checked, in_range, non_negative, optional

logger = logging.getLogger(__name__)

# How long a stop waits for the monitor thread (a sweep under way ends before the thread does).
_STOP_WAIT_SECONDS = 5.0
# How long unloading waits for a backend's coroutine close.
_CLOSE_WAIT_SECONDS = 1.0
# The longest interval the monitor thread can sleep for.
_MAX_INTERVAL = int(threading.TIMEOUT_MAX)

__all__ = [
    "BackendHealth",
    "BackendRegistry",
    "BackendStatus",
    "EnhancedBackendManager",
    "create_enhanced_manager",
]


class BackendStatus(Enum):
    """Health state of a backend; a member never equals its value text."""

    UNKNOWN = "unknown"
    INITIALIZING = "initializing"
    HEALTHY = "healthy"
    DEGRADED = "degraded"
    UNHEALTHY = "unhealthy"
    OFFLINE = "offline"


@dataclass
class BackendHealth:
    status: BackendStatus
    last_check: datetime
    response_time: float
    success_rate: float
    error_count: int
    total_requests: int
    message: str = ""

    def is_available(self) -> bool:
        return self.status in (BackendStatus.HEALTHY, BackendStatus.DEGRADED)


@dataclass
class BackendRegistry:
    """One registered backend: how to make it, the live instance, its health and its priority."""

    name: str
    backend_class: Any = None
    backend_instance: Any = None
    module_path: str | None = None
    factory_function: Any = None
    config: dict[str, Any] = field(default_factory=dict)
    metadata: dict[str, Any] = field(default_factory=dict)
    health: BackendHealth | None = None
    auto_load: bool = True
    priority: int = 100

    def is_loaded(self) -> bool:
        return self.backend_instance is not None


def _fresh_health() -> BackendHealth:
    return BackendHealth(
        status=BackendStatus.UNKNOWN,
        last_check=datetime.now(),
        response_time=0.0,
        success_rate=1.0,
        error_count=0,
        total_requests=0,
        message="",
    )


def _health_map(health: BackendHealth) -> dict[str, Any]:
    return {
        "status": health.status.value,
        "last_check": health.last_check.isoformat(),
        "response_time": health.response_time,
        "success_rate": health.success_rate,
        "error_count": health.error_count,
        "total_requests": health.total_requests,
        "message": health.message,
    }


def _interval(value: Any, name: str) -> int:
    return at_most(as_int(value, name), name, _MAX_INTERVAL)


class _CloseOverdue(Exception):
    pass


def _await_close(awaitable: Any, seconds: float) -> None:
    """Runs a coroutine close to its end on a helper thread with its own event loop, for at most
    ``seconds``; raises what the close raised, or ``_CloseOverdue``."""
    outcome: list[BaseException] = []

    async def bounded() -> None:
        async def drive() -> Any:
            return await awaitable

        task = asyncio.ensure_future(drive())
        done, _ = await asyncio.wait({task}, timeout=seconds)
        if not done:
            task.cancel()
            raise _CloseOverdue
        task.result()

    def run() -> None:
        try:
            asyncio.run(bounded())
        except BaseException as error:  # handed to the unloading thread
            outcome.append(error)

    helper = threading.Thread(target=run, name="backend-close", daemon=True)
    helper.start()
    # A close that ignores its cancellation (or blocks its loop) is left to its daemon thread.
    helper.join(seconds + 0.5)
    if helper.is_alive():
        raise _CloseOverdue
    if outcome:
        raise outcome[0]


class EnhancedBackendManager:
    """Named backends with lazy loading, health records, a monitor thread and selection."""

    @checked(health_check_interval=_interval)
    def __init__(self, health_check_interval: int = 60) -> None:
        self.registry: dict[str, BackendRegistry] = {}
        self.health_check_interval = health_check_interval
        self._health_monitor_thread: threading.Thread | None = None
        self._monitoring_active = False
        self._lock = threading.Lock()
        # Guards the health records' writes; taken inside _lock, never around a backend call.
        self._health_lock = threading.Lock()
        # The stop signal of the current monitor run: each run has its own, so a thread that a
        # stop could not wait for never sweeps beside the next run's thread.
        self._monitor_stop: threading.Event | None = None
        logger.info("EnhancedBackendManager initialized")

    # Registration

    def _store(self, entry: BackendRegistry) -> None:
        self.registry[entry.name] = entry

    @checked(name=str, config=(dict, None), metadata=(dict, None), auto_load=bool, priority=int)
    def register_backend_class(
        self,
        name: str,
        backend_class: Any,
        config: dict[str, Any] | None = None,
        metadata: dict[str, Any] | None = None,
        auto_load: bool = True,
        priority: int = 100,
    ) -> None:
        with self._lock:
            self._store(
                BackendRegistry(
                    name=name,
                    backend_class=backend_class,
                    config=config or {},
                    metadata=metadata or {},
                    health=_fresh_health(),
                    auto_load=auto_load,
                    priority=priority,
                )
            )
            logger.info(f"Registered backend class: {name} (priority={priority})")

    @checked(name=str, metadata=(dict, None), priority=int)
    def register_backend_instance(
        self, name: str, backend_instance: Any, metadata: dict[str, Any] | None = None, priority: int = 100
    ) -> None:
        with self._lock:
            self._store(
                BackendRegistry(
                    name=name,
                    backend_instance=backend_instance,
                    metadata=metadata or {},
                    health=_fresh_health(),
                    priority=priority,
                )
            )
            logger.info(f"Registered backend instance: {name}")
            self._check_backend_health(name)

    @checked(
        name=str,
        module_path=str,
        factory_function=str,
        config=(dict, None),
        metadata=(dict, None),
        auto_load=bool,
        priority=int,
    )
    def register_backend_module(
        self,
        name: str,
        module_path: str,
        factory_function: str = "create_backend",
        config: dict[str, Any] | None = None,
        metadata: dict[str, Any] | None = None,
        auto_load: bool = True,
        priority: int = 100,
    ) -> None:
        """Registers a backend made by ``module_path``'s ``factory_function`` at load time. Loading
        imports the module and calls the factory: register trusted code only."""
        with self._lock:
            loader = functools.partial(self._load_from_module, module_path, factory_function, config)
            self._store(
                BackendRegistry(
                    name=name,
                    module_path=module_path,
                    factory_function=loader,
                    config=config or {},
                    metadata=metadata or {},
                    health=_fresh_health(),
                    auto_load=auto_load,
                    priority=priority,
                )
            )
            logger.info(f"Registered backend module: {name} from {module_path}")

    # Loading

    @checked(name=str)
    def load_backend(self, name: str) -> Any:
        with self._lock:
            if name not in self.registry:
                raise ValueError(f"Backend '{name}' not registered")
            entry = self.registry[name]
            if entry.is_loaded():
                return entry.backend_instance
            try:
                entry.health.status = BackendStatus.INITIALIZING
                logger.info(f"Loading backend: {name}")
                if entry.backend_class is not None:
                    entry.backend_instance = entry.backend_class(**entry.config)
                elif entry.factory_function is not None:
                    entry.backend_instance = entry.factory_function()
                else:
                    raise RuntimeError(f"No backend_class or factory_function for {name}")
                self._check_backend_health(name)
                logger.info(f"Successfully loaded backend: {name}")
                return entry.backend_instance
            except Exception as error:
                entry.health.status = BackendStatus.OFFLINE
                entry.health.message = str(error)
                logger.error(f"Failed to load backend {name}: {error}")
                raise RuntimeError(f"Failed to load backend {name}: {error}") from error

    def _load_from_module(self, module_path: str, factory_name: str, config: dict[str, Any] | None) -> Any:
        try:
            module = importlib.import_module(module_path)
            factory = getattr(module, factory_name)
            return factory(**dict(config)) if config else factory()
        except Exception as error:
            logger.error(f"Failed to load backend from {module_path}.{factory_name}: {error}")
            raise

    # Health

    @checked(name=str)
    def _check_backend_health(self, name: str) -> None:
        entry = self.registry.get(name)
        if entry is None:
            return
        backend = entry.backend_instance
        if backend is None:
            with self._health_lock:
                if entry.backend_instance is None:
                    entry.health.status = BackendStatus.OFFLINE
            return
        # The outcome as (status, response time or None to keep, message or None to keep).
        start = time.time()
        error: Exception | None = None
        try:
            if hasattr(backend, "health_check"):
                passed = backend.health_check()
                elapsed = time.time() - start
                if passed:
                    outcome = (BackendStatus.HEALTHY, elapsed, "Health check passed")
                else:
                    outcome = (BackendStatus.UNHEALTHY, None, "Health check failed")
            elif hasattr(backend, "is_available"):
                available = backend.is_available()
                elapsed = time.time() - start
                outcome = (
                    (BackendStatus.HEALTHY, elapsed, None)
                    if available
                    else (BackendStatus.OFFLINE, None, None)
                )
            elif hasattr(backend, "get_capabilities"):
                backend.get_capabilities()
                outcome = (BackendStatus.HEALTHY, time.time() - start, None)
            else:
                outcome = (BackendStatus.HEALTHY, 0.0, None)
        except Exception as raised:
            error = raised
            outcome = (BackendStatus.UNHEALTHY, None, str(raised))
        with self._health_lock:
            if self.registry.get(name) is not entry or entry.backend_instance is not backend:
                logger.debug(f"Health check of {name} outlived its instance; outcome dropped")
                return
            health = entry.health
            health.status, response_time, message = outcome
            if response_time is not None:
                health.response_time = response_time
            if message is not None:
                health.message = message
            health.last_check = datetime.now()
        if error is not None:
            logger.warning(f"Health check failed for {name}: {error}")

    def check_all_health(self) -> None:
        """Probes every loaded backend, in registration order; names removed meanwhile are skipped."""
        self._sweep(None)

    def _sweep(self, stop: threading.Event | None) -> None:
        """The sweep; a monitor run's sweep ends early, between backends, once its run is stopped."""
        for name in list(self.registry):
            if stop is not None and stop.is_set():
                return
            entry = self.registry.get(name)
            if entry is not None and entry.is_loaded():
                self._check_backend_health(name)

    @checked(interval=(_interval, None))
    def start_health_monitoring(self, interval: int | None = None) -> None:
        if self._monitoring_active:
            logger.warning("Health monitoring already active")
            return
        if interval:
            check_interval = interval
        else:
            # The attribute may have been assigned since construction.
            check_interval = _interval(self.health_check_interval, "health_check_interval")
        if check_interval <= 0:
            logger.info("Health monitoring disabled (interval <= 0)")
            return
        stop = threading.Event()
        self._monitor_stop = stop
        self._monitoring_active = True
        thread = threading.Thread(target=self._monitor, args=(check_interval, stop), daemon=True)
        self._health_monitor_thread = thread
        thread.start()

    def _monitor(self, check_interval: int, stop: threading.Event) -> None:
        logger.info(f"Health monitoring started (interval={check_interval}s)")
        try:
            while not stop.is_set():
                try:
                    self._sweep(stop)
                except Exception as error:
                    logger.error(f"Error in health monitoring: {error}")
                stop.wait(check_interval)
        finally:
            # A thread that dies unexpectedly must not leave monitoring reported as active.
            if self._monitor_stop is stop:
                self._monitoring_active = False
        logger.info("Health monitoring stopped")

    def stop_health_monitoring(self) -> None:
        if not self._monitoring_active:
            return
        self._monitoring_active = False
        if self._monitor_stop is not None:
            self._monitor_stop.set()
        thread = self._health_monitor_thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=_STOP_WAIT_SECONDS)
        logger.info("Health monitoring stopped")

    @checked(name=str, success=bool, execution_time=optional(non_negative))
    def update_backend_stats(self, name: str, success: bool, execution_time: float | None = None) -> None:
        entry = self.registry.get(name)
        if entry is None:
            return
        with self._health_lock:
            health = entry.health
            health.total_requests += 1
            if not success:
                health.error_count += 1
            health.success_rate = 0.9 * health.success_rate + 0.1 * (1.0 if success else 0.0)
            if execution_time is not None:
                health.response_time = 0.9 * health.response_time + 0.1 * execution_time
            if health.success_rate < 0.5:
                health.status = BackendStatus.UNHEALTHY
            elif health.success_rate < 0.8:
                health.status = BackendStatus.DEGRADED

    # Lookup and selection

    @checked(name=str, auto_load=bool)
    def get_backend(self, name: str, auto_load: bool = True) -> Any:
        entry = self.registry.get(name)
        if entry is None:
            raise ValueError(f"Backend '{name}' not registered")
        if entry.is_loaded():
            return entry.backend_instance
        if auto_load:
            return self.load_backend(name)
        raise RuntimeError(f"Backend '{name}' not loaded")

    @checked(name=(str, None), min_success_rate=in_range(0.0, 1.0, closed=True))
    def get_healthy_backend(self, name: str | None = None, min_success_rate: float = 0.8) -> Any:
        if name:
            backend = self.get_backend(name)
            health = self.registry[name].health
            if not health.is_available():
                raise RuntimeError(f"Backend '{name}' is not healthy (status={health.status.value})")
            if health.success_rate < min_success_rate:
                raise RuntimeError(f"Backend '{name}' success rate too low: {health.success_rate:.2f}")
            return backend
        candidates = [
            (entry_name, entry)
            for entry_name, entry in list(self.registry.items())
            if entry.health is not None
            and entry.health.is_available()
            and entry.health.success_rate >= min_success_rate
        ]
        if not candidates:
            raise RuntimeError("No healthy backends available")
        candidates.sort(key=lambda item: (item[1].priority, -item[1].health.success_rate))
        best_name, best = candidates[0]
        logger.info(
            f"Selected healthy backend: {best_name} (priority={best.priority}, "
            f"success_rate={best.health.success_rate:.2f})"
        )
        return self.get_backend(best_name)

    def list_backends(self) -> list[dict[str, Any]]:
        listed = []
        for name, entry in list(self.registry.items()):
            info: dict[str, Any] = {
                "name": name,
                "loaded": entry.is_loaded(),
                "priority": entry.priority,
                "auto_load": entry.auto_load,
                "metadata": entry.metadata,
            }
            if entry.health is not None:
                info["health"] = _health_map(entry.health)
            backend = entry.backend_instance
            if entry.is_loaded() and hasattr(backend, "get_capabilities"):
                try:
                    capabilities = backend.get_capabilities()
                    info["max_qubits"] = capabilities.max_qubits
                    kind = capabilities.backend_type
                    info["backend_type"] = kind.value if hasattr(kind, "value") else str(kind)
                except Exception:
                    pass
            listed.append(info)
        return listed

    # Unloading and shutdown

    def _close(self, name: str, backend: Any) -> None:
        """Calls ``close``; an awaitable it returns runs to completion (see the module text)."""
        try:
            result = backend.close()
            if inspect.isawaitable(result):
                _await_close(result, _CLOSE_WAIT_SECONDS)
        except _CloseOverdue:
            logger.warning(
                f"Error closing backend {name}: close did not finish within {_CLOSE_WAIT_SECONDS} s"
            )
        except Exception as error:
            logger.warning(f"Error closing backend {name}: {error}")

    def _unload_held(self, name: str) -> None:
        """Unloading, with the lock already held."""
        entry = self.registry.get(name)
        if entry is None or not entry.backend_instance:
            return
        if hasattr(entry.backend_instance, "close"):
            self._close(name, entry.backend_instance)
        with self._health_lock:
            entry.backend_instance = None
            entry.health.status = BackendStatus.OFFLINE
        logger.info(f"Unloaded backend: {name}")

    @checked(name=str)
    def unload_backend(self, name: str) -> None:
        with self._lock:
            self._unload_held(name)

    @checked(name=str)
    def unregister_backend(self, name: str) -> None:
        # One hold of the lock: no load of the name can slip in between and leave a removed entry
        # with an instance that was never closed.
        with self._lock:
            self._unload_held(name)
            if name in self.registry:
                del self.registry[name]
                logger.info(f"Unregistered backend: {name}")

    def shutdown(self) -> None:
        logger.info("Shutting down EnhancedBackendManager")
        self.stop_health_monitoring()
        for name in list(self.registry):
            self.unload_backend(name)


@checked(backends=(dict, None), health_check_interval=int)
def create_enhanced_manager(
    backends: dict[str, Any] | None = None, health_check_interval: int = 60
) -> EnhancedBackendManager:
    manager = EnhancedBackendManager(health_check_interval=health_check_interval)
    for name, value in (backends or {}).items():
        if isinstance(value, type):
            manager.register_backend_class(name, value)
        else:
            manager.register_backend_instance(name, value)
    return manager
