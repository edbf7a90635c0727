# Every project target compiles with warnings as errors.
function(pulsevane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
    -Wnon-virtual-dtor -Wcast-qual -Wold-style-cast -Werror
    # g++ 12 wrongly flags the frame allocation of Asio's coroutines.
    -Wno-mismatched-new-delete)
endfunction()

# One library per module: pulsevane_module(NAME SOURCES... [DEPS ...])
function(pulsevane_module name)
  cmake_parse_arguments(PV "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pulsevane_${name} STATIC ${PV_SOURCES})
  target_include_directories(pulsevane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(pulsevane_${name} PUBLIC ${PV_DEPS})
  pulsevane_warnings(pulsevane_${name})
endfunction()
