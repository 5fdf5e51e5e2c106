"""Quantum kernels: kernel values and matrices over feature-map circuits, fixed or trainable."""
