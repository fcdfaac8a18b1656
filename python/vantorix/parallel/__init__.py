"""One LAZ file read or written on every core, by worker processes over LASzip."""
