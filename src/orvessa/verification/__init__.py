"""Verification of circuits through their unitaries."""
