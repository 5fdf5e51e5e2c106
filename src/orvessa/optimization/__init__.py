"""Circuit optimization helpers and caches."""
