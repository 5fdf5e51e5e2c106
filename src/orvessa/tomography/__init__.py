"""State and process tomography."""
