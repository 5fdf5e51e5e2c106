"""TensorFlow bridge: batches of circuits inside TensorFlow graphs, and gradient estimators.
Needs the `tensorflow` extra."""
