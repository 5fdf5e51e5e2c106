"""Experiment tracking integrations."""
