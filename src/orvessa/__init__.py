"""orvessa: quantum machine learning and circuit toolkit.

Importing the package stays light: sub-packages, outside kits and the engine load on first use.
"""

__version__ = "0.1.0"
