"""Network layers that work on circuit descriptions and arrays without a neural-network framework."""
