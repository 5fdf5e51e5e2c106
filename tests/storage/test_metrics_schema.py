"""The per-step metrics record: ten fields in order, three optional extras, nothing else."""

import dataclasses

import pytest

from orvessa.storage.metrics_schema import QuantumMetrics

FIXED = dict(
    epoch=1,
    step=12,
    timestamp=5.0,
    train_loss=0.4,
    grad_norm=1.5,
    gradient_variance=0.02,
    gradient_snr=3.0,
    circuit_depth=4,
    entangling_gates=3,
    expressibility_score=None,
)


def test_fields_in_order_with_optional_extras():
    names = [f.name for f in dataclasses.fields(QuantumMetrics)]
    assert names == list(FIXED) + ["val_loss", "learning_rate", "shots"]
    record = QuantumMetrics(*FIXED.values(), shots=800)
    assert (record.step, record.expressibility_score, record.shots, record.val_loss) == (12, None, 800, None)


def test_unknown_or_missing_keywords_are_refused():
    with pytest.raises(TypeError, match="'momentum'"):
        QuantumMetrics(**FIXED, momentum=0.9)
    with pytest.raises(TypeError, match="train_loss"):
        QuantumMetrics(**{k: v for k, v in FIXED.items() if k != "train_loss"})
