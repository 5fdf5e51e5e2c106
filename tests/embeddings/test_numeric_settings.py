"""Every numeric setting of the encoders and feature maps against NaN, ±inf, 0 and a negative value:
refused naming the setting, or meaningful as the table says."""

import pytest

from orvessa.embeddings.basis_encoding import BasisEncoding, basis_encode_integer
from orvessa.embeddings.feature_maps import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from support.settings_table import SWEEP, check_setting

VALUES = SWEEP

# (what, call with the value, setting named in the refusal, values that have a meaning)
SETTINGS = [
    ("ZZFeatureMap n_features", lambda v: ZZFeatureMap(v), "n_features", set()),
    ("ZZFeatureMap reps", lambda v: ZZFeatureMap(2, reps=v).encode([0.1, 0.2]), "reps", {"zero"}),
    ("PauliFeatureMap n_features", lambda v: PauliFeatureMap(v), "n_features", set()),
    ("PauliFeatureMap reps", lambda v: PauliFeatureMap(2, reps=v).encode([0.1, 0.2]), "reps", {"zero"}),
    ("IQPFeatureMap n_features", lambda v: IQPFeatureMap(v), "n_features", set()),
    ("IQPFeatureMap reps", lambda v: IQPFeatureMap(2, reps=v).encode([0.1, 0.2]), "reps", {"zero"}),
    # 0 on n qubits is the all-zero basis state; 0 qubits hold the value 0 (one idle qubit).
    ("encode_integer value", lambda v: BasisEncoding().encode_integer(v, 3), "value", {"zero"}),
    ("encode_integer n_qubits", lambda v: BasisEncoding().encode_integer(0, v), "n_qubits", {"zero"}),
    ("basis_encode_integer value", lambda v: basis_encode_integer(v, 3), "value", {"zero"}),
    ("basis_encode_integer n_qubits", lambda v: basis_encode_integer(0, v), "n_qubits", {"zero"}),
]


@pytest.mark.parametrize("label", VALUES)
@pytest.mark.parametrize(("what", "call", "name", "meaningful"), SETTINGS, ids=[s[0] for s in SETTINGS])
def test_numeric_settings(what, call, name, meaningful, label):
    check_setting(call, name, VALUES[label], label in meaningful, flags="(?i)")
