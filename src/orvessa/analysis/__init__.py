"""Analysis of circuits and quantum states."""
