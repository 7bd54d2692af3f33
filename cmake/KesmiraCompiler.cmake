# Compiler launcher, warnings and sanitizers shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(kesmira_warnings INTERFACE)
# Designated initializers leave fields at their defaults on purpose; GCC 12 would warn about each.
target_compile_options(kesmira_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(KESMIRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer harnesses (fuzz/): clang only. Every library is built with coverage and sanitizers;
# only the harness programs link the fuzzer's main.
option(KESMIRA_BUILD_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
if(KESMIRA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KESMIRA_BUILD_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds a layer library. Usage: kesmira_layer(NAME SOURCES ... DEPS ...)
function(kesmira_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kesmira_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kesmira_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kesmira_${name} PUBLIC ${ARG_DEPS} PRIVATE kesmira_warnings)
  add_library(kesmira::${name} ALIAS kesmira_${name})
endfunction()

# A layer that has no code of its own yet: it still takes its place in the target graph.
function(kesmira_empty_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(kesmira_${name} INTERFACE)
  target_link_libraries(kesmira_${name} INTERFACE ${ARG_DEPS})
  add_library(kesmira::${name} ALIAS kesmira_${name})
endfunction()
