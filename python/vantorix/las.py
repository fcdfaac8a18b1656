"""The LAS format as numpy sees it: record dtypes, headers and scaled coordinates."""
