"""Error mitigation: zero-noise extrapolation, readout-error correction, probabilistic error cancellation."""
