"""The measurement policy: shots per phase and the mean of the latest gradient variances."""

import numpy as np
import pytest

from orvessa.storage.adaptive_measurement import AdaptiveMeasurementPolicy


@pytest.mark.parametrize(
    ("phase", "shots"),
    [("exploration", 500), ("convergence", 1000), ("refinement", 2000), ("warm-up", 1000)],
)
def test_shots_per_phase(phase, shots):
    assert AdaptiveMeasurementPolicy().get_measurement_config(phase) == {
        "phase": phase,
        "shots": shots,
        "recent_variance": None,
    }


def test_recent_variance_is_the_mean_of_the_last_ten():
    policy = AdaptiveMeasurementPolicy()
    values = np.linspace(0.0, 1.3, 14)
    for v in values:
        policy.update_policy(v)
        policy.update_policy(None)
    config = policy.get_measurement_config("refinement")
    assert type(config) is dict and config["recent_variance"] == pytest.approx(values[-10:].mean())
    assert policy.get_measurement_config("refinement") is not config  # a new map each time
    policy.reset()
    assert policy.get_measurement_config("exploration")["recent_variance"] is None


def test_argument_kinds():
    policy = AdaptiveMeasurementPolicy()
    with pytest.raises(TypeError, match="Argument 'variance' has incorrect type"):
        policy.update_policy("0.1")
    with pytest.raises(TypeError, match="Argument 'phase' has incorrect type"):
        policy.get_measurement_config(None)
