# Black-box runs of the sender and the exercise runner under the ipcm_sim
# runner, the way a user starts them. In a cross build the runner starts
# through the emulator and finds qemu-user for the programs by itself.

if(TARGET ipcm_sim)
  foreach(t send_e2e_test exercise_e2e_test)
    ipcm_add_test(NAME ${t} SOURCES ${t}.cpp NO_SIM)
    ipcm_target_emulator(${t})
    target_compile_definitions(${t} PRIVATE IPCM_E2E_SIM="$<TARGET_FILE:ipcm_sim>")
    add_dependencies(${t} ipcm_sim ipcm_sim_preload)
  endforeach()

  target_compile_definitions(send_e2e_test PRIVATE IPCM_E2E_SEND="$<TARGET_FILE:ipcm_send>")
  add_dependencies(send_e2e_test ipcm_send)

  target_compile_definitions(exercise_e2e_test PRIVATE
    IPCM_E2E_EXERCISE="$<TARGET_FILE:ipcm_exercise_runner>")
  target_include_directories(exercise_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/exercise)
  add_dependencies(exercise_e2e_test ipcm_exercise_runner)
endif()
