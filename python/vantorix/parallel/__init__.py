"""One LAZ file read or written on every core, by worker processes over LASzip."""

from vantorix.parallel._read import SourceChanged, dask_array, read

__all__ = ["SourceChanged", "dask_array", "read"]
