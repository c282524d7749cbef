# brenlow_python_module(<name> SOURCES ... [LIBRARIES ...])
# A Python extension module built with pybind11, placed in BRENLOW_PYTHON_DIR.
function(brenlow_python_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BRENLOW_PYTHON_DIR})
endfunction()
