"""A stand-in for the ``time`` module of a profiler: the performance counter moves only when told."""


class PerfClock:
    """``perf_counter`` returns ``now``; ``sleep`` records the pause and moves the clock by it."""

    def __init__(self, now: float = 100.0) -> None:
        self.now = now
        self.pauses: list[float] = []

    def perf_counter(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> None:
        self.pauses.append(seconds)
        self.now += seconds

    def advancing(self, function, seconds: float):
        """``function`` wrapped so that each call moves the clock by ``seconds`` first."""

        def call(*args, **kwargs):
            self.now += seconds
            return function(*args, **kwargs)

        return call
