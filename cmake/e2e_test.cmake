# cairnlight_e2e_test(NAME name SCRIPT file [ARGS arg...] [LOCK resource] [TIMEOUT seconds]
#                     [SKIP_RETURN_CODE code] [LABELS label...])
#
# Registers a test that runs a script of the calling folder against the built programs: a .py
# file with python3, anything else as an executable. Labelled `e2e` unless LABELS says otherwise
# (the sanitizer build leaves that label out) and given 120 s unless TIMEOUT says otherwise. LOCK
# names a resource the test holds alone, e.g. `backend-port` for the compiled-in backend address
# that only one test at a time can listen on.
function(cairnlight_e2e_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;SCRIPT;LOCK;TIMEOUT;SKIP_RETURN_CODE"
                        "ARGS;LABELS")
  if(NOT arg_NAME OR NOT arg_SCRIPT)
    message(FATAL_ERROR "cairnlight_e2e_test: NAME and SCRIPT are required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cairnlight_e2e_test(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  cmake_path(ABSOLUTE_PATH arg_SCRIPT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${arg_SCRIPT})
    message(FATAL_ERROR "cairnlight_e2e_test(${arg_NAME}): no script ${arg_SCRIPT}")
  endif()
  if(arg_SCRIPT MATCHES "\\.py$")
    set(command python3 ${arg_SCRIPT})
  else()
    set(command ${arg_SCRIPT})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS e2e)
  endif()

  add_test(NAME ${arg_NAME} COMMAND ${command} ${arg_ARGS})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
  if(arg_LOCK)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK ${arg_LOCK})
  endif()
  if(DEFINED arg_SKIP_RETURN_CODE)
    set_tests_properties(${arg_NAME} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  endif()
endfunction()
