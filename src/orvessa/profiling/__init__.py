"""Profiling of circuits and of circuit optimizations."""
