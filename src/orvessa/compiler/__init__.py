"""Compilation onto device couplings: topologies, placement, SWAP routing and the compile pipeline."""
