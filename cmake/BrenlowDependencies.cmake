# Fetches the third-party dependencies into a cache outside the build (scripts/fetch_deps.sh)
# and finds them: Python 3.13, pybind11, open62541 (with scripts/patches applied), DuckDB, in the
# versions of cmake/versions.env. What only the tests or the benchmarks need is looked for where
# they are declared.

set(BRENLOW_DEPS_CACHE "$ENV{BRENLOW_DEPS_CACHE}" CACHE PATH "Dependency cache (default ~/.cache/brenlow-deps)")
if(NOT BRENLOW_DEPS_CACHE)
    set(BRENLOW_DEPS_CACHE "$ENV{HOME}/.cache/brenlow-deps" CACHE PATH "" FORCE)
endif()

execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch_deps.sh ${BRENLOW_DEPS_CACHE} build
    RESULT_VARIABLE fetch_result
    OUTPUT_QUIET)
if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Fetching the dependencies failed (see the [deps] lines above).")
endif()

# Python 3.13: the PYTHON setting or environment variable, else pyenv's 3.13, else the PATH.
include(BrenlowFindPython)
brenlow_find_python(3.13 BRENLOW_PYTHON_313 REQUIRED)
set(Python_EXECUTABLE ${BRENLOW_PYTHON_313} CACHE FILEPATH "Python 3.13 interpreter" FORCE)
find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/versions.env ${PROJECT_SOURCE_DIR}/pyproject.toml)
find_package(pybind11 ${PYBIND11_MIN} CONFIG REQUIRED
             PATHS ${BRENLOW_DEPS_CACHE}/pybind11-${PYBIND11_MIN} NO_DEFAULT_PATH)

# open62541's cache folder carries a digest of its patches, made as fetch_deps.sh makes it.
file(GLOB open62541_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/patches/open62541-*.patch)
list(SORT open62541_patches)
set(patch_digests "")
foreach(patch IN LISTS open62541_patches)
    file(SHA256 ${patch} digest)
    string(APPEND patch_digests "${digest}\n")
endforeach()
string(SHA256 digest "${patch_digests}")
string(SUBSTRING ${digest} 0 12 digest)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${open62541_patches})
# A build tree configured before the patches changed must not keep the folder it found then.
set(open62541_DIR ${BRENLOW_DEPS_CACHE}/open62541-${OPEN62541_MIN}-${OPEN62541_CRYPTO}-${digest}/lib/cmake/open62541
    CACHE PATH "open62541's CMake package, in the dependency cache" FORCE)
find_package(open62541 ${OPEN62541_MIN} CONFIG REQUIRED NO_DEFAULT_PATH)
# The libcrypto open62541 was built with (Debian's libssl-dev), bundled beside it.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
# The same source without the patches, which make bench compares with (fetch_deps.sh
# open62541-unpatched, run by make bench only).
set(BRENLOW_OPEN62541_UNPATCHED_DIR ${BRENLOW_DEPS_CACHE}/open62541-${OPEN62541_MIN}-${OPEN62541_CRYPTO}-unpatched)
# The same patched library built without encryption, which a host may load and the tests load
# _fieldtap with (fetch_deps.sh open62541-plain, run by a test fixture).
set(BRENLOW_OPEN62541_PLAIN_DIR ${BRENLOW_DEPS_CACHE}/open62541-${OPEN62541_MIN}-OFF-${digest})

set(BRENLOW_DUCKDB_DIR ${BRENLOW_DEPS_CACHE}/duckdb-${DUCKDB_VERSION})
add_library(DuckDB::duckdb SHARED IMPORTED)
set_target_properties(DuckDB::duckdb PROPERTIES
    IMPORTED_LOCATION ${BRENLOW_DUCKDB_DIR}/lib/libduckdb.so
    IMPORTED_NO_SONAME ON
    INTERFACE_INCLUDE_DIRECTORIES ${BRENLOW_DUCKDB_DIR}/include)

# uPlot, the chart of `brenlow serve` (fetched with the build parts): its script, style sheet and
# licence, copied into the build tree (build/web-vendor, found through the launcher's
# BRENLOW_WEB_VENDOR) and installed into the package (brenlow/web/vendor).
set(BRENLOW_UPLOT_DIR ${BRENLOW_DEPS_CACHE}/uplot-${UPLOT_VERSION})
set(BRENLOW_UPLOT_FILES ${BRENLOW_UPLOT_DIR}/uPlot.iife.min.js ${BRENLOW_UPLOT_DIR}/uPlot.min.css
                        ${BRENLOW_UPLOT_DIR}/LICENSE)

# Node.js runs node-opcua, the independent OPC UA server that some tests and `make bench` use;
# both do without it. node-opcua is installed into the cache on demand (fetch_deps.sh node-opcua).
find_program(BRENLOW_NODE node)
set(BRENLOW_NODE_ENV "BRENLOW_NODE=") # what a test or benchmark gets: the program, or nothing
if(BRENLOW_NODE)
    set(BRENLOW_NODE_ENV "BRENLOW_NODE=${BRENLOW_NODE}")
endif()
set(BRENLOW_NODE_OPCUA_MODULES ${BRENLOW_DEPS_CACHE}/node-opcua-${NODE_OPCUA_VERSION}/node_modules)
