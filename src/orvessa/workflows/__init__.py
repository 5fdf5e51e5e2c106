"""Hybrid workflows: a classical optimization loop and quantum-classical model patterns."""
