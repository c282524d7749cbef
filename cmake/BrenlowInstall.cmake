# The installed tree, the same in a wheel and after `cmake --install <build> --prefix DIR`:
#   DIR/pipeline_backend*.so, DIR/_flowmill*.so, ...   the importable modules, top level
#   DIR/brenlow/bin/virtual_ph_meter                   the simulated meter
#   DIR/brenlow.libs/libduckdb.so, libopen62541.so.*   the bundled libraries, under their sonames
#   DIR/brenlow.libs/licenses/                         their licences (a wheel carries them in
#                                                      its metadata instead)
# Everything finds the bundled libraries through $ORIGIN-relative RUNPATHs, so the tree works
# wherever it is put. build/python has the same layout for the modules: its brenlow.libs links
# to the libraries in the dependency cache.
set(BRENLOW_LIBS_DIR brenlow.libs)

# `runtime` builds everything that is installed (the component of the same name).
add_custom_target(runtime)

# brenlow_install_modules(<target>...): Python modules, installed top level.
function(brenlow_install_modules)
    foreach(module IN LISTS ARGN)
        # The build tree has the same brenlow.libs beside the modules, so the module is built
        # as it is installed: no build RUNPATH padded for rewriting (its empty entries would make
        # the loader search the current directory).
        set_target_properties(${module} PROPERTIES INSTALL_RPATH "$ORIGIN/${BRENLOW_LIBS_DIR}"
                                                   BUILD_WITH_INSTALL_RPATH ON)
        install(TARGETS ${module} LIBRARY DESTINATION . COMPONENT runtime)
        add_dependencies(runtime ${module})
    endforeach()
endfunction()

# brenlow_install_tool(<target>): an executable, installed as brenlow/bin/<name>.
function(brenlow_install_tool target)
    # Installed as brenlow/bin/<name>, built as bin/<name> beside python/brenlow.libs; built as
    # it is installed, for the same reason as the modules.
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "$ORIGIN/../../${BRENLOW_LIBS_DIR};$ORIGIN/../python/${BRENLOW_LIBS_DIR}"
        BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${target} RUNTIME DESTINATION brenlow/bin COMPONENT runtime)
    add_dependencies(runtime ${target})
endfunction()

# brenlow_bundle_library(<imported target> [SONAME <var>]): the library travels in brenlow.libs
# under its soname (the name the loader looks for); <var> receives that name.
function(brenlow_bundle_library target)
    cmake_parse_arguments(ARG "" "SONAME" "" ${ARGN})
    get_target_property(location ${target} LOCATION)
    file(REAL_PATH ${location} file)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
    if(NOT headers MATCHES "SONAME +([^\n ]+)")
        message(FATAL_ERROR "${file} has no soname to bundle it under")
    endif()
    set(soname ${CMAKE_MATCH_1})
    file(MAKE_DIRECTORY ${BRENLOW_PYTHON_DIR}/${BRENLOW_LIBS_DIR})
    file(CREATE_LINK ${file} ${BRENLOW_PYTHON_DIR}/${BRENLOW_LIBS_DIR}/${soname} SYMBOLIC)
    install(FILES ${file} DESTINATION ${BRENLOW_LIBS_DIR} RENAME ${soname} COMPONENT runtime)
    if(ARG_SONAME)
        set(${ARG_SONAME} ${soname} PARENT_SCOPE)
    endif()
endfunction()
