"""One LAZ file read or written on every core, by worker processes over LASzip."""

from __future__ import annotations

# The worker processes import this package: what they do not need is
# imported when it is first used.
__all__ = ["SourceChanged", "dask_array", "read", "write"]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from vantorix.parallel._read import SourceChanged, dask_array, read
    from vantorix.parallel._write import write
else:

    def __getattr__(name: str) -> object:
        if name == "write":
            from vantorix.parallel import _write

            return _write.write
        if name in __all__:
            from vantorix.parallel import _read

            return getattr(_read, name)
        raise AttributeError(f"module 'vantorix.parallel' has no attribute {name!r}")
