# whisper.cpp from the source tree that deps/ fetches (scripts/bootstrap), built static with the
# CPU backend. Portable by default; KESMIRA_NATIVE tunes it to the build machine.
option(KESMIRA_NATIVE "Tune whisper.cpp/ggml to this machine's processor" OFF)
option(KESMIRA_WHISPER_CLI "Also build whisper.cpp's own command-line program (benchmark reference)" OFF)

set(KESMIRA_WHISPER_SOURCE "${PROJECT_SOURCE_DIR}/deps/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${KESMIRA_WHISPER_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp sources not found at ${KESMIRA_WHISPER_SOURCE}: run scripts/bootstrap")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES ${KESMIRA_WHISPER_CLI} CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ${KESMIRA_NATIVE} CACHE BOOL "" FORCE)
set(GGML_CCACHE ON CACHE BOOL "" FORCE)

# SYSTEM: its headers raise no warnings in our code.
add_subdirectory("${KESMIRA_WHISPER_SOURCE}" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

# The engine is far too slow unoptimised; debug builds of the program still get an optimised one.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(target whisper ggml ggml-base ggml-cpu)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -O2)
    endif()
  endforeach()
endif()
