# Fails when an object file of the given static libraries registers a function
# to run at exit: a destructor of an object with static storage (or thread
# storage), or an explicit exit handler.
#
#   cmake -DNM=<nm> -DLIBRARIES=<a.a;b.a> -P no_exit_destructors.cmake
#
# Threads that the process abandons at exit may still be inside a download,
# so nothing they can reach may be destroyed while they run.
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} -A -u ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]* U (__cxa_atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl|atexit|on_exit)\n"
    registrations "${symbols}\n")
  if(registrations)
    string(REPLACE ";" "" registrations "${registrations}")
    message(FATAL_ERROR "exit handlers registered in ${library}:\n${registrations}")
  endif()
endforeach()
