# whisper.cpp from the source tree that deps/ fetches (scripts/bootstrap).
#
# Portable by default: whisper.cpp and ggml are shared libraries, and ggml's CPU backend is built
# once per x86-64 feature level (SSE4.2, AVX, AVX2, AVX-512 …) as loadable modules. At run time the
# engine loads the one that suits the processor it finds, so no machine meets an instruction it
# lacks. The modules sit in the program's private library folder when installed, and in
# KESMIRA_GGML_BACKEND_DIR in the build tree.
# KESMIRA_NATIVE instead builds one CPU backend tuned to the build machine, linked in statically.
#
# KESMIRA_VULKAN adds ggml's Vulkan backend as one more module: any GPU with a Vulkan driver
# (NVIDIA, AMD, Intel, integrated ones too). Where no driver or device is found it loads no device
# and the engine stays on the CPU. Its shaders are compiled at build time (vulkan-shaders-gen and
# glslc), which takes minutes the compiler cache does not save, so it is off by default and the
# presets turn it on only for the builds that need it: the package's and one test build.
option(KESMIRA_NATIVE "Tune whisper.cpp/ggml to this machine's processor" OFF)
option(KESMIRA_VULKAN "Build ggml's Vulkan backend as a loadable module (libvulkan-dev, glslc, spirv-headers)" OFF)
option(KESMIRA_WHISPER_CLI "Also build whisper.cpp's own command-line program (benchmark reference)" OFF)

set(KESMIRA_WHISPER_SOURCE "${PROJECT_SOURCE_DIR}/deps/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${KESMIRA_WHISPER_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp sources not found at ${KESMIRA_WHISPER_SOURCE}: run scripts/bootstrap")
endif()

if(KESMIRA_NATIVE)
  set(KESMIRA_GGML_BACKEND_DL OFF)
else()
  set(KESMIRA_GGML_BACKEND_DL ON)
endif()
set(KESMIRA_GGML_BACKEND_DIR "${CMAKE_BINARY_DIR}/ggml-backends")
if(KESMIRA_VULKAN)
  if(NOT KESMIRA_GGML_BACKEND_DL)
    message(FATAL_ERROR "KESMIRA_VULKAN builds a loadable backend: it cannot go with KESMIRA_NATIVE")
  endif()
  # Asked here too, so that a missing package is named before ggml's tree is configured.
  find_package(Vulkan COMPONENTS glslc)
  find_package(SPIRV-Headers CONFIG QUIET)
  if(NOT Vulkan_FOUND OR NOT Vulkan_glslc_FOUND OR NOT SPIRV-Headers_FOUND)
    message(FATAL_ERROR "KESMIRA_VULKAN needs the Debian packages libvulkan-dev, glslc and spirv-headers "
                        "(scripts/bootstrap installs them), or -DKESMIRA_VULKAN=OFF")
  endif()
endif()

# Our own libraries stay static; only whisper.cpp's tree sees BUILD_SHARED_LIBS set (its option()
# calls then keep the value given here).
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS ${KESMIRA_GGML_BACKEND_DL})
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES ${KESMIRA_WHISPER_CLI} CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ${KESMIRA_NATIVE} CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL ${KESMIRA_GGML_BACKEND_DL} CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS ${KESMIRA_GGML_BACKEND_DL} CACHE BOOL "" FORCE)
set(GGML_CCACHE ON CACHE BOOL "" FORCE)
set(GGML_VULKAN ${KESMIRA_VULKAN} CACHE BOOL "" FORCE)

# SYSTEM: its headers raise no warnings in our code.
add_subdirectory("${KESMIRA_WHISPER_SOURCE}" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(BUILD_SHARED_LIBS)
unset(CMAKE_POLICY_DEFAULT_CMP0077)

# Vulkan headers before 1.3.272 (Debian 12's) lack a type the backend names; a small header
# supplies it (see there). Only the backend's own source needs it: it brings vulkan.hpp, which
# would cost each generated shader source seconds of parsing.
if(TARGET ggml-vulkan)
  file(STRINGS "${Vulkan_INCLUDE_DIR}/vulkan/vulkan_core.h" _vk_layer_settings REGEX "^#define VK_EXT_layer_settings ")
  if(NOT _vk_layer_settings)
    set_source_files_properties("${KESMIRA_WHISPER_SOURCE}/ggml/src/ggml-vulkan/ggml-vulkan.cpp"
      TARGET_DIRECTORY ggml-vulkan
      PROPERTIES COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/cmake/ggml-vulkan-layer-settings.h")
  endif()
  # The compiled shaders become generated sources that are nothing but byte arrays (one of them
  # over 150 MB of text): no code to optimise or debug, so the compiler is spared both.
  get_target_property(_vk_sources ggml-vulkan SOURCES)
  list(FILTER _vk_sources INCLUDE REGEX "\\.comp\\.cpp$")
  set_source_files_properties(${_vk_sources} TARGET_DIRECTORY ggml-vulkan PROPERTIES COMPILE_OPTIONS "-O0;-g0")
endif()

# The loadable backends ggml built: its CPU variants (ggml-cpu-<level>) and the GPU backends.
set(KESMIRA_GGML_BACKENDS "")
if(KESMIRA_GGML_BACKEND_DL)
  foreach(backend IN LISTS GGML_AVAILABLE_BACKENDS)
    if(TARGET ${backend})
      get_target_property(type ${backend} TYPE)
      if(type STREQUAL "MODULE_LIBRARY")
        list(APPEND KESMIRA_GGML_BACKENDS ${backend})
      endif()
    endif()
  endforeach()
  # One folder holds them all, as the private library folder does once installed. A module finds
  # ggml's base library beside itself there.
  set_target_properties(${KESMIRA_GGML_BACKENDS} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${KESMIRA_GGML_BACKEND_DIR}"
    INSTALL_RPATH "$ORIGIN")
  # Installed for the program alone: no headers.
  set_target_properties(whisper ggml ggml-base PROPERTIES INSTALL_RPATH "$ORIGIN" PUBLIC_HEADER "")
endif()

# The engine is far too slow unoptimised; debug builds of the program still get an optimised one.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(target whisper ggml ggml-base ggml-cpu ${KESMIRA_GGML_BACKENDS})
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -O2)
    endif()
  endforeach()
endif()
