"""Background metric buffering and storage."""
