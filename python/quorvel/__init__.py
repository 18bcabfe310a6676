"""Quorvel: an embedded, sharded SQL database for Python programs."""

from quorvel import _quorvel
from quorvel._quorvel import *  # noqa: F401,F403  (the names listed in _quorvel.__all__)

__all__ = list(_quorvel.__all__)
