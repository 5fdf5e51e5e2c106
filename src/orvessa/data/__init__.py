"""Data front: data-set sources, load settings and the loader the trainer's ``load_dataset`` uses.

Loading this package reads no data and imports no outside kit; each source imports what it needs
when a data set is loaded.
"""

from ._datasets import Dataset, DatasetConfig, DatasetLoader, DatasetSource

__all__ = ["Dataset", "DatasetConfig", "DatasetLoader", "DatasetSource"]
