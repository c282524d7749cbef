# Versions kept in one place each, read before project(): the project's from pyproject.toml
# (BRENLOW_VERSION), the dependencies' from cmake/versions.env (a variable per line, e.g.
# DUCKDB_VERSION), which scripts/fetch_deps.sh reads too.

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml version_lines REGEX "^version *= *\"")
list(LENGTH version_lines count)
if(NOT count EQUAL 1 OR NOT version_lines MATCHES "^version *= *\"([0-9]+(\\.[0-9]+)*)\"")
    message(FATAL_ERROR "pyproject.toml: expected one line version = \"X.Y.Z\", found: ${version_lines}")
endif()
set(BRENLOW_VERSION ${CMAKE_MATCH_1})

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/versions.env version_lines REGEX "^[A-Z0-9_]+=")
foreach(line IN LISTS version_lines)
    string(FIND "${line}" "=" equals)
    string(SUBSTRING "${line}" 0 ${equals} name)
    math(EXPR equals "${equals} + 1")
    string(SUBSTRING "${line}" ${equals} -1 value)
    set(${name} "${value}")
endforeach()
