"""Quantum-core layers: regularization of circuit descriptions and pooling of feature groups."""
