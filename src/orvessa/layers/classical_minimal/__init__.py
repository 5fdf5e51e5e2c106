"""Minimal classical post-processing of measurement results."""
