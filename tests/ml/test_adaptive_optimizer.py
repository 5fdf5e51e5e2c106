import asyncio
import logging
from types import SimpleNamespace

import numpy as np
import pytest

from orvessa.backends.quantum_backend_interface import GateType, QuantumCircuit, QuantumGate
from orvessa.ml.adaptive_optimizer import AdaptiveGradientOptimizer, GradientMethodScheduler
from orvessa.ml.gradient_computer import QuantumGradientComputer
from orvessa.ml.spsa_gradient_estimator import SPSAGradientEstimator
from support.statevector_backend import StateVectorBackend

MODULE = "orvessa.ml.adaptive_optimizer"


class FakeSPSA:
    """Stands in for the SPSA estimator: returns queued (loss, gradient norm) pairs."""

    def __init__(self, outcomes=None, fail=None):
        self.outcomes = list(outcomes or [])
        self.calls = []
        self.resets = 0
        self.fail = fail

    def _next(self):
        loss, norm = self.outcomes.pop(0) if self.outcomes else (1.0, 1.0)
        return SimpleNamespace(function_value=loss, gradients=np.array([norm, 0.0]), method="spsa")

    async def estimate_gradient(
        self, circuit_builder, loss_function, parameters, shots=1000, frozen_indices=None
    ):
        self.calls.append({"shots": shots, "frozen_indices": frozen_indices})
        if self.fail:
            raise self.fail
        return self._next()

    def reset(self):
        self.resets += 1


class FakeShift(FakeSPSA):
    async def compute_gradients(self, circuit_builder, loss_function, parameters, frozen_indices=None):
        self.calls.append({"frozen_indices": frozen_indices})
        return self._next()


def optimizer(spsa=None, shift=None, **kwargs):
    opt = AdaptiveGradientOptimizer("backend", **kwargs)
    opt.methods = {"spsa": spsa or FakeSPSA(), "parameter_shift": shift or FakeShift()}
    return opt


async def calls(opt, n, **kwargs):
    return [await opt.compute_gradients(None, None, np.zeros(2), **kwargs) for _ in range(n)]


def test_construction(logs):
    logs.clear()
    opt = AdaptiveGradientOptimizer("backend", initial_method="parameter_shift", enable_adaptation=0)
    assert logs.messages() == ["Initialized adaptive optimizer with method: parameter_shift"]
    assert isinstance(opt.methods["spsa"], SPSAGradientEstimator)
    assert isinstance(opt.methods["parameter_shift"], QuantumGradientComputer)
    assert opt.methods["spsa"].backend == "backend" and opt.enable_adaptation is False
    assert opt.get_statistics() == {
        "iteration": 0,
        "current_method": "parameter_shift",
        "method_counts": {},
        "convergence_rate": 0.0,
        "gradient_variance": 0,
        "adaptation_enabled": False,
    }
    with pytest.raises(TypeError, match="Argument 'initial_method'"):
        AdaptiveGradientOptimizer("backend", initial_method=None)


def test_warm_up_then_accuracy_check(logs):
    spsa, shift = FakeSPSA([(float(i), 1.0) for i in range(10)]), FakeShift()
    opt = optimizer(spsa, shift)
    asyncio.run(calls(opt, 10))  # a rising loss does not matter during the warm-up
    assert opt.method_history == ["spsa"] * 10
    logs.clear()
    asyncio.run(calls(opt, 1))
    assert opt.method_history[-1] == "parameter_shift" and opt.current_method == "parameter_shift"
    assert logs.messages()[0] == "Iteration 10: Using parameter shift for accuracy check"
    assert logs.messages()[1].startswith("Iteration 11: Used parameter_shift, loss=")


def test_arguments_reach_the_chosen_estimator():
    spsa, shift = FakeSPSA(), FakeShift()
    opt = optimizer(spsa, shift)
    asyncio.run(opt.compute_gradients(None, None, np.zeros(2), [3, 1], shots=64.9))
    assert spsa.calls[-1] == {"shots": 64, "frozen_indices": {1, 3}}
    opt.force_method("parameter_shift")
    asyncio.run(opt.compute_gradients(None, None, np.zeros(2), frozen_indices={2}))
    asyncio.run(opt.compute_gradients(None, None, np.zeros(2)))
    assert shift.calls == [{"frozen_indices": [2]}, {"frozen_indices": None}]
    with pytest.raises(TypeError, match="frozen_indices"):
        opt.compute_gradients(None, None, np.zeros(2), frozen_indices=3)
    with pytest.raises(TypeError, match="Argument 'shots'"):
        opt.compute_gradients(None, None, np.zeros(2), shots="many")


def test_slow_convergence_and_noise_rules(logs):
    opt = optimizer()
    opt.iteration = 11
    opt.convergence_history = [1.0, 1.0, 0.999, 0.998, 0.997, 0.996]
    logs.clear()
    assert opt._select_method() == "parameter_shift"
    assert logs.messages() == ["Slow convergence detected, switching to parameter shift"]
    opt.convergence_history = [2.0, 1.0, 0.9, 0.8, 0.7, 0.6]
    opt.gradient_variance_history = [3.0, 1.0, 3.0]
    assert opt._select_method() == "parameter_shift"
    opt.gradient_variance_history = [2.0, 2.0, 2.0]
    logs.clear()
    logs.clear()
    assert opt._select_method() == "spsa"
    assert logs.messages() == []


def test_convergence_and_noise_windows():
    opt = optimizer()
    opt.convergence_history = [1.0] * 5
    assert opt._is_converging_slowly() is False
    opt.convergence_history = [9.0, 1.0, 1.0, 1.0, 1.0, 1.0]  # only the last five count
    assert opt._is_converging_slowly() is True
    opt.convergence_history = [1.0, 1.0, 1.0, 1.1, 1.2, 1.3]  # a rising loss is slow too
    assert opt._is_converging_slowly(window=3.0) is True
    opt.gradient_variance_history = [5.0, 5.0]
    assert opt._gradients_too_noisy() is False
    opt.gradient_variance_history = [3.0, 1.0, 3.0]
    assert opt._gradients_too_noisy() is True and opt._gradients_too_noisy(threshold=3) is False


def test_bookkeeping_caps_and_statistics():
    opt = optimizer(FakeSPSA([(1.0, 3.0), (0.9, 4.0), (0.8, 4.0)]))
    asyncio.run(calls(opt, 3))
    assert opt.gradient_variance_history == [3.0, 1.0, 3.0]
    stats = opt.get_statistics()
    assert stats["convergence_rate"] == pytest.approx(0.1)
    assert stats["gradient_variance"] == pytest.approx(7 / 3)
    assert stats["method_counts"] == {"spsa": 3}
    asyncio.run(calls(opt, 48))
    assert len(opt.convergence_history) == 50 and len(opt.gradient_variance_history) == 50
    assert len(opt.method_history) == 51
    assert list(opt.get_statistics()["method_counts"]) == ["spsa", "parameter_shift"]


def test_force_reset_and_auto_adaptation(logs):
    spsa = FakeSPSA()
    opt = optimizer(spsa)
    with pytest.raises(ValueError, match="^Unknown method: adam$"):
        opt.force_method("adam")
    assert opt.enable_adaptation is True and opt.current_method == "spsa"
    logs.clear()
    opt.force_method("parameter_shift")
    asyncio.run(calls(opt, 3))
    opt.enable_auto_adaptation()
    opt.reset()
    assert opt.method_history == [] and opt.iteration == 0 and spsa.resets == 1
    assert opt.current_method == "parameter_shift" and opt.enable_adaptation is True
    assert logs.messages(logging.INFO) == [
        "Forced gradient method to: parameter_shift",
        "Enabled automatic method adaptation",
        "Reset adaptive optimizer",
    ]


def test_unknown_initial_method_without_adaptation_and_failures():
    opt = optimizer(initial_method="adam", enable_adaptation=False)
    with pytest.raises(KeyError, match="adam"):
        asyncio.run(calls(opt, 1))
    failing = optimizer(FakeSPSA(fail=OSError("offline")))
    with pytest.raises(OSError):
        asyncio.run(calls(failing, 1))
    assert (failing.iteration, failing.method_history, failing.convergence_history) == (0, [], [])


def test_real_estimators_on_the_mock_backend():
    from orvessa.backends.backend_manager import MockQuantumBackend
    from orvessa.ml.quantum_layer import QuantumLayer

    backend = MockQuantumBackend()
    layer = QuantumLayer(2, 1, backend)
    opt = AdaptiveGradientOptimizer(backend)
    opt.force_method("parameter_shift")

    def loss(result):
        return float(np.sum(layer._process_measurements(result)))

    result = asyncio.run(
        opt.compute_gradients(lambda p: layer.build_circuit([0.1, 0.2]), loss, layer.parameters, [0])
    )
    assert result.n_circuit_executions == 2 * 5 + 1 and result.gradients[0] == 0.0


# -- scheduler ---------------------------------------------------------------------------------------


def scheduler(schedule=None):
    sched = GradientMethodScheduler("backend", schedule)
    sched.methods = {"spsa": FakeSPSA(), "parameter_shift": FakeShift()}
    return sched


def used_methods(sched, n, **kwargs):
    async def go():
        out = []
        for _ in range(n):
            before = (len(sched.methods["spsa"].calls), len(sched.methods["parameter_shift"].calls))
            await sched.compute_gradients(None, None, np.zeros(1), **kwargs)
            out.append("spsa" if len(sched.methods["spsa"].calls) > before[0] else "parameter_shift")
        return out

    return asyncio.run(go())


def test_default_schedule():
    sched = scheduler()
    assert sched.schedule == [(0, "spsa"), (50, "parameter_shift"), (100, "spsa")]
    methods = used_methods(sched, 101)
    assert methods[:50] == ["spsa"] * 50 and methods[50:100] == ["parameter_shift"] * 50
    assert methods[100] == "spsa"


def test_schedule_rules(logs):
    given = [(10, "parameter_shift")]
    sched = scheduler(given)
    assert used_methods(sched, 1) == ["parameter_shift"]
    logs.clear()
    sched.add_schedule_point(5, "spsa")
    assert given == [(10, "parameter_shift")] and sched.schedule == [(5, "spsa"), (10, "parameter_shift")]
    assert logs.messages() == ["Added schedule point: iteration 5 -> spsa"]
    tie = scheduler([(50, "spsa"), (50, "parameter_shift")])
    tie.iteration = 50
    assert used_methods(tie, 1) == ["spsa"]
    keywords = scheduler()
    used_methods(keywords, 1, shots=5, frozen_indices={0})
    assert keywords.methods["spsa"].calls == [{"shots": 5, "frozen_indices": {0}}]
    with pytest.raises(IndexError):
        used_methods(scheduler([]), 1)
    with pytest.raises(KeyError):
        used_methods(scheduler([(0, "adam")]), 1)
    with pytest.raises(TypeError, match="Argument 'schedule'"):
        GradientMethodScheduler("backend", ((0, "spsa"),))


def one_qubit_builder(params):
    gates = [QuantumGate(GateType.RY, [0], {"angle": float(params[0])})]
    gates += [QuantumGate(GateType.RX, [0], {"angle": float(params[1])})]
    return QuantumCircuit(1, [*gates, QuantumGate(GateType.MEASURE, [0])])


@pytest.mark.parametrize("frozen", [[1], {1}, (1,)], ids=["list", "set", "tuple"])
@pytest.mark.parametrize("iteration, method", [(0, "spsa"), (50, "parameter_shift"), (100, "spsa")])
def test_scheduler_hands_each_estimator_the_arguments_it_takes(iteration, method, frozen):
    backend = StateVectorBackend()
    sched = GradientMethodScheduler(backend)
    sched.iteration = iteration

    def z(result):
        return (result.counts.get("0", 0) - result.counts.get("1", 0)) / result.total_shots

    result = asyncio.run(
        sched.compute_gradients(one_qubit_builder, z, [0.3, 0.2], shots=64.5, frozen_indices=frozen)
    )
    assert result.gradients[1] == 0.0 and result.gradients[0] != 0.0
    # SPSA runs at the given shot count; parameter shift at the backend's own.
    assert backend.runs == (2 if method == "spsa" else 3) and sched.iteration == iteration + 1
    with pytest.raises(TypeError, match="Argument 'shots'"):
        sched.compute_gradients(one_qubit_builder, z, [0.3, 0.2], shots="many")
    with pytest.raises(TypeError, match="frozen_indices"):
        sched.compute_gradients(one_qubit_builder, z, [0.3, 0.2], frozen_indices=1)
