"""One LAZ file read or written on every core, by worker processes over LASzip."""

from vantorix.parallel._write import write

__all__ = ["write"]
