# BRENLOW_SANITIZE=ON (make sanitize, in its own build folder): everything this project compiles
# (op modules, reference host, tools, C++ tests) is built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The Python suites then run the uninstrumented interpreter with the
# sanitizer runtime preloaded, followed by libstdc++ (C++ exceptions thrown across the preload
# abort otherwise). Every report stops its process and lands in BRENLOW_SANITIZER_REPORTS.
option(BRENLOW_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(NOT BRENLOW_SANITIZE)
    return()
endif()

add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# GCC 12 warns falsely of uninitialised members inside libstdc++'s <regex> when instrumenting.
add_compile_options(-Wno-maybe-uninitialized)
add_link_options(-fsanitize=address,undefined)

foreach(library libasan.so libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH ${path} path)
    list(APPEND BRENLOW_SANITIZER_PRELOAD ${path})
endforeach()
list(JOIN BRENLOW_SANITIZER_PRELOAD ":" BRENLOW_SANITIZER_PRELOAD)

set(BRENLOW_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
# The interpreter keeps memory to the end on purpose, so leak detection is off under it. A
# request too large to serve fails as it does without the sanitizer (Python then raises
# MemoryError, for instance making a tuple of a set whose __len__ lies) instead of aborting.
set(BRENLOW_ASAN_OPTIONS "detect_leaks=0:allocator_may_return_null=1:log_path=${BRENLOW_SANITIZER_REPORTS}/asan")
set(BRENLOW_UBSAN_OPTIONS "print_stacktrace=1:log_path=${BRENLOW_SANITIZER_REPORTS}/ubsan")
