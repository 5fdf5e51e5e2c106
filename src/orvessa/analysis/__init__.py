"""Circuit and state analysis."""
