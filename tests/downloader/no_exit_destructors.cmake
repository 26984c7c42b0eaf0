# Fails when an object file of the given static libraries registers a function
# to run at exit: a destructor of an object with static storage (or thread
# storage), or an exit handler other than the exit gate's.
#
#   cmake -DNM=<nm> -DLIBRARIES=<a.a;b.a> -P no_exit_destructors.cmake
#
# Threads that the process abandons at exit may still be inside a download,
# so nothing they can reach may be destroyed while they run. The one handler
# allowed, the exit gate's (net/exit_gate.cpp), destroys nothing: it holds the
# exit until those threads have stopped using OpenSSL.
set(allowed_object "exit_gate.cpp.o")
set(allowed_symbol "atexit")
set(gate_registers FALSE)
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} -A -u ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  # Lines read "<library>:<object>: U <symbol>".
  string(REGEX MATCHALL "[^\n]* U (__cxa_atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl|atexit|on_exit)\n"
    registrations "${symbols}\n")
  set(refused "")
  foreach(line IN LISTS registrations)
    if(line MATCHES "^[^\n]*:([^:\n]+): +U ([A-Za-z_]+)\n$")
      if(CMAKE_MATCH_1 STREQUAL allowed_object AND CMAKE_MATCH_2 STREQUAL allowed_symbol)
        set(gate_registers TRUE)
        continue()
      endif()
    endif()
    string(APPEND refused "${line}")
  endforeach()
  if(refused)
    message(FATAL_ERROR "exit handlers registered in ${library}:\n${refused}")
  endif()
endforeach()
# The check above must not pass because the gate's object went missing or its
# registration changed form.
if(NOT gate_registers)
  message(FATAL_ERROR "no library holds the exit gate's atexit registration (${allowed_object})")
endif()
