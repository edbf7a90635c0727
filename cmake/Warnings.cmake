# Every project target compiles with these warnings; they are errors when
# PULSEVANE_WERROR is on (the project's scripts and CI), so that a
# packager's plain build of any type still compiles with a newer or older
# compiler.
function(pulsevane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wnon-virtual-dtor -Wcast-qual -Wold-style-cast
    # g++ 12 wrongly flags the frame allocation of Asio's coroutines.
    -Wno-mismatched-new-delete)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # At -O3, g++ 12 reports overlapping copies inside libstdc++'s own string
    # concatenation that cannot happen (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(PULSEVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One library per module: pulsevane_module(NAME SOURCES... [DEPS ...])
function(pulsevane_module name)
  cmake_parse_arguments(PV "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pulsevane_${name} STATIC ${PV_SOURCES})
  target_include_directories(pulsevane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(pulsevane_${name} PUBLIC ${PV_DEPS})
  pulsevane_warnings(pulsevane_${name})
  if(PULSEVANE_UNITY_BUILD)
    # All of a module's files compiled as one: the Asio, Beast and JSON
    # templates they share are parsed and instantiated once per module, not
    # once per file. GCC takes a type of an anonymous namespace in an
    # included .cpp for one in a header, hence the warning off here.
    set_target_properties(pulsevane_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(pulsevane_${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
