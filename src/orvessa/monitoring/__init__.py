"""Monitoring: the performance monitor of backend executions."""
