"""Chemistry: fermion and qubit operators, model molecular Hamiltonians."""
