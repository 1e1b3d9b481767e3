# Exercise routines, their runner, and the sender's build.

ipcm_add_test(NAME exercise_handler_test SOURCES exercise_handler_test.cpp
  LIBS ipcm_exercise Threads::Threads NO_SIM)

if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME exercise_msg_test SOURCES exercise_msg_test.cpp LIBS ipcm_exercise)
  ipcm_add_test(NAME exercise_recv_test SOURCES exercise_recv_test.cpp LIBS ipcm_exercise)
  ipcm_add_test(NAME exercise_anon_test SOURCES exercise_anon_test.cpp LIBS ipcm_exercise)
endif()

# The runner and the sender as a user starts them, on a machine without the
# driver. In a cross build they start through the same emulator as the test.
string(JOIN " " IPCM_CLI_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
ipcm_add_test(NAME exercise_cli_test SOURCES exercise_cli_test.cpp NO_SIM)
target_compile_definitions(exercise_cli_test PRIVATE
  IPCM_EXERCISE_RUNNER="$<TARGET_FILE:ipcm_exercise_runner>"
  IPCM_SEND_PROGRAM="$<TARGET_FILE:ipcm_send>"
  IPCM_CLI_EMULATOR="${IPCM_CLI_EMULATOR}")
add_dependencies(exercise_cli_test ipcm_exercise_runner ipcm_send)
