# Compiles SOURCE alone (syntax only) and requires it to fail with one error, MESSAGE, within
# MAX_LINES lines of diagnostic.
#   cmake -DCOMPILER=... -DINCLUDE=... -DSOURCE=... -DMESSAGE=... -DMAX_LINES=... -P check_diagnostic.cmake
execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -fno-diagnostics-color -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE result ERROR_VARIABLE diagnostic OUTPUT_VARIABLE diagnostic_out)
string(APPEND diagnostic "${diagnostic_out}")
if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled; it must not")
endif()
string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${diagnostic}")
list(LENGTH errors error_count)
list(GET errors 0 first)
string(REGEX MATCHALL "\n" newlines "${diagnostic}")
list(LENGTH newlines line_count)
if(NOT first MATCHES "${MESSAGE}" OR NOT error_count EQUAL 1 OR line_count GREATER MAX_LINES)
  message(FATAL_ERROR "expected one error, \"${MESSAGE}\", within ${MAX_LINES} lines; got ${error_count} "
                      "error(s) in ${line_count} lines:\n${diagnostic}")
endif()
message(STATUS "refused in ${line_count} lines: ${first}")
