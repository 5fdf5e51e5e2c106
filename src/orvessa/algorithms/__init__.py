"""Variational algorithms: the eigensolver and its ansatz factories."""
