# How each example is run under the simulator's runner: what the runner
# sends or echoes, and the program's arguments. The examples' own tests
# (CMakeLists.txt here) and the kernel bed's (tests/kernel) run the same
# programs the same way, each through its own way of adding a test.
#
# ipcm_example_runs(ADD command RUNNER words... [LOOPS var] [MISSING var])
#   Adds every run as `command(NAME name COMMAND runner words... -- program
#   arguments...)`: each C and C++ example; and each event loop of loops/
#   built (the target loop_<loop>), which takes a burst of 10,000 messages
#   on either channel back from the echo, as loop_<loop>[_<mode>]. LOOPS
#   receives the names of the loop runs added; MISSING one "name=loop" for
#   each loop not built.
# ipcm_example_loop_missing(loop var)
#   Sets var to why the event loop `loop` (epoll, libuv, ...) was not built:
#   its reason in ipcm_examples_loops_missing, or "not built".
function(ipcm_example_loop_missing loop var)
  set(reason "not built")
  foreach(m ${ipcm_examples_loops_missing})
    if(m MATCHES "^${loop}=(.*)")
      set(reason "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${var} "${reason}" PARENT_SCOPE)
endfunction()

function(ipcm_example_runs)
  cmake_parse_arguments(R "" "ADD;LOOPS;MISSING" "RUNNER" ${ARGN})
  foreach(lang c cxx)
    cmake_language(CALL ${R_ADD} NAME ${lang}_send_line
      COMMAND ${R_RUNNER} -- $<TARGET_FILE:${lang}_send_line> hello)
    cmake_language(CALL ${R_ADD} NAME ${lang}_anon_listen
      COMMAND ${R_RUNNER} --send=anon:3:1:param:42 -- $<TARGET_FILE:${lang}_anon_listen> 1 30)
    cmake_language(CALL ${R_ADD} NAME ${lang}_msg_read
      COMMAND ${R_RUNNER} --send=msg:1:0:text:hello -- $<TARGET_FILE:${lang}_msg_read> 64 1 30)
  endforeach()
  cmake_language(CALL ${R_ADD} NAME cxx_event_loop
    COMMAND ${R_RUNNER} --echo=msg -- $<TARGET_FILE:cxx_event_loop> 2)
  set(added)
  set(missing)
  foreach(loop epoll:level epoll:edge libuv asio sdevent glib)
    string(REPLACE ":" ";" parts ${loop})
    list(GET parts 0 name)
    string(REPLACE ":" "_" test ${loop})
    set(mode)
    if(loop MATCHES ":")
      list(GET parts 1 mode)
    endif()
    if(TARGET loop_${name})
      cmake_language(CALL ${R_ADD} NAME loop_${test}
        COMMAND ${R_RUNNER} --echo=msg --echo=anon -- $<TARGET_FILE:loop_${name}> ${mode} 10000)
      list(APPEND added loop_${test})
    else()
      list(APPEND missing loop_${test}=${name})
    endif()
  endforeach()
  if(R_LOOPS)
    set(${R_LOOPS} ${added} PARENT_SCOPE)
  endif()
  if(R_MISSING)
    set(${R_MISSING} ${missing} PARENT_SCOPE)
  endif()
endfunction()
