"""Execution runtime: job clients, the hardware job adapter and the async executor, gradient
strategies and the result cache."""
