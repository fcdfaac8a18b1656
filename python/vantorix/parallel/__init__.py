"""One LAZ file read or written on every core, by worker processes over LASzip.

`read` and `dask_array` read, `write` writes. A worker's own exception is
raised as it is; besides it, a worker process that ends without finishing
raises `WorkerExited`, a file that is not the one the read was planned on
`SourceChanged`, and a web server's failure `HttpError` (all three OSError).
"""

from __future__ import annotations

# The worker processes import this package: what they do not need is
# imported when it is first used.
__all__ = ["HttpError", "SourceChanged", "WorkerExited", "dask_array", "read", "write"]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from vantorix.parallel._http import HttpError
    from vantorix.parallel._read import SourceChanged, dask_array, read
    from vantorix.parallel._workers import WorkerExited
    from vantorix.parallel._write import write
else:
    _MODULES = {
        "HttpError": "_http",
        "SourceChanged": "_read",
        "WorkerExited": "_workers",
        "dask_array": "_read",
        "read": "_read",
        "write": "_write",
    }

    def __getattr__(name: str) -> object:
        if name in _MODULES:
            import importlib

            return getattr(importlib.import_module(f"vantorix.parallel.{_MODULES[name]}"), name)
        raise AttributeError(f"module 'vantorix.parallel' has no attribute {name!r}")
