"""PyTorch bridge: circuits inside PyTorch models, with gradients. Needs the `torch` extra."""
