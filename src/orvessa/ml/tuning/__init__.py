"""Hyperparameter tuning: Optuna studies, Bayesian optimization and random search."""
