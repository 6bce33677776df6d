# The libFuzzer build (clang; tests/fuzz/smoke configures it): every library is compiled with the
# fuzzer's coverage instrumentation and the sanitizers, so a fuzz target that links them sees
# their branches, and only the fuzz targets add libFuzzer's main.
option(CAIRNLIGHT_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT CAIRNLIGHT_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CAIRNLIGHT_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # libstdc++'s <expected> needs a newer clang; every object of the build, libraries included,
  # is compiled against the same stand-in.
  include_directories(BEFORE ${PROJECT_SOURCE_DIR}/tests/fuzz/compat)
endif()
