# The hardening Debian's dpkg-buildflags applies to every package, for every binary we ship: they
# parse HTTP from the network and ZIP archives from a server. Left out of the sanitizer and fuzz
# builds, whose instrumentation does the checking there (and _FORTIFY_SOURCE hides calls from ASan).
option(CAIRNLIGHT_HARDENING "Build with Debian's hardening flags (stack protector, FORTIFY, PIE, RELRO, BIND_NOW)" ON)
if(CAIRNLIGHT_SANITIZE)
  set(CAIRNLIGHT_HARDENING OFF)
endif()
if(NOT CAIRNLIGHT_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Both are x86 and recent-compiler features; a compiler without them still gets the rest.
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
# _FORTIFY_SOURCE only works with optimisation; in a -O0 build glibc warns and checks nothing.
add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
