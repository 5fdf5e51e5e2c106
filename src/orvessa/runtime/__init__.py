"""Execution runtime: gradient strategies and result cache."""
