"""Quorvel: an embedded, sharded SQL database."""

from quorvel import _quorvel
from quorvel._quorvel import *  # noqa: F401,F403
from quorvel._quorvel import __version__

__all__ = list(getattr(_quorvel, "__all__", []))
