"""Backend routing: the smart router and its records."""
