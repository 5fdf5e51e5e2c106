"""Training, estimation, caching, callbacks and metrics."""
