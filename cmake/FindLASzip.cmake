# Debian's liblaszip-dev ships neither a CMake package nor a pkg-config file,
# so the library is found from its header and shared object.
#
# Defines the imported target LASzip::LASzip. It links liblaszip.so itself,
# not the loader liblaszip_api.so: only the full library carries the
# std::istream / std::ostream overloads of the C API.

# A build tree keeps what it found; a LASzip asked for through another
# CMAKE_PREFIX_PATH (variable or environment) is searched for afresh.
set(_LASzip_search_paths "${CMAKE_PREFIX_PATH}|$ENV{CMAKE_PREFIX_PATH}")
if(DEFINED LASzip_SEARCH_PATHS AND NOT LASzip_SEARCH_PATHS STREQUAL _LASzip_search_paths)
  unset(LASzip_INCLUDE_DIR CACHE)
  unset(LASzip_LIBRARY CACHE)
endif()
set(LASzip_SEARCH_PATHS "${_LASzip_search_paths}" CACHE INTERNAL "CMAKE_PREFIX_PATH LASzip was found with")

find_path(LASzip_INCLUDE_DIR NAMES laszip/laszip_api.h)
find_library(LASzip_LIBRARY NAMES laszip)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LASzip
  REQUIRED_VARS LASzip_LIBRARY LASzip_INCLUDE_DIR
  REASON_FAILURE_MESSAGE
    "LASzip 3.5 is needed (header laszip/laszip_api.h, library liblaszip.so). On Debian install the package liblaszip-dev (./setup.sh does it, also on Debian 12), elsewhere install LASzip and point CMAKE_PREFIX_PATH at it.")

if(LASzip_FOUND AND NOT TARGET LASzip::LASzip)
  add_library(LASzip::LASzip UNKNOWN IMPORTED)
  set_target_properties(LASzip::LASzip PROPERTIES
    IMPORTED_LOCATION "${LASzip_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LASzip_INCLUDE_DIR}")
endif()
mark_as_advanced(LASzip_INCLUDE_DIR LASzip_LIBRARY)
