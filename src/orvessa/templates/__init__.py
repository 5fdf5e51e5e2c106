"""Circuit templates: amplitude amplification."""
