"""Entanglement measures of bipartite states."""
