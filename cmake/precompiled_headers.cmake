# Precompiled headers for the sanitizer and fuzz builds: the standard library, JSON and, in the
# tests, GoogleTest are what most of a unity batch parses (about 3 s of processor time a batch
# under the sanitizers, against about 1.5 s to load them precompiled). Two hosts compile them once
# a build, one for the libraries and programs and one for the test executables, and every other
# target reuses its host's. A compiler takes a precompiled header only from a compilation with the
# same flags, so a target with compile options of its own keeps parsing its headers; a header that
# cannot be used is a warning (-Winvalid-pch), never a silent slowdown.
#
# Not in the optimized build: GCC then reports warnings inside the standard headers when they come
# precompiled (-Warray-bounds from an inlined std::string), its executables are built -fPIE and its
# libraries -fPIC, and GTK's flags define _REENTRANT. Nor with a compiler launcher: ccache does not
# cache a source that uses a precompiled header unless told to, and a cached build gains nothing
# from them. scripts/test on a fresh machine, as in CI, has neither cache nor launcher.
if((CAIRNLIGHT_SANITIZE OR CAIRNLIGHT_FUZZ) AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(CAIRNLIGHT_PCH "Precompile the standard library, JSON and GoogleTest headers" ${pch_default})

set(CAIRNLIGHT_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)

# cairnlight_precompiled_headers(): gives every C++ target defined so far its host's headers.
# Called once, after every target exists.
function(cairnlight_precompiled_headers)
  if(NOT CAIRNLIGHT_PCH)
    return()
  endif()
  set(host_source ${PROJECT_BINARY_DIR}/pch_host.cpp)
  file(CONFIGURE OUTPUT ${host_source} CONTENT "// Compiles the precompiled headers.\n")
  add_library(cairnlight_pch OBJECT ${host_source})
  target_link_libraries(cairnlight_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(cairnlight_pch PRIVATE ${CAIRNLIGHT_PCH_HEADERS})
  if(TARGET GTest::gtest)
    add_library(cairnlight_pch_tests OBJECT ${host_source})
    target_link_libraries(cairnlight_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(cairnlight_pch_tests PRIVATE ${CAIRNLIGHT_PCH_HEADERS}
                              <gtest/gtest.h>)
  endif()

  get_target_property(host_options cairnlight_pch COMPILE_OPTIONS)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(options ${target} COMPILE_OPTIONS)
      get_target_property(libraries ${target} LINK_LIBRARIES)
      if(target MATCHES "^cairnlight_pch" OR NOT options STREQUAL host_options OR
         NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      if(libraries MATCHES "GTest::" AND TARGET cairnlight_pch_tests)
        target_precompile_headers(${target} REUSE_FROM cairnlight_pch_tests)
      else()
        target_precompile_headers(${target} REUSE_FROM cairnlight_pch)
      endif()
    endforeach()
  endwhile()
endfunction()
