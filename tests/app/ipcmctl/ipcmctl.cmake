# ipcmctl as a user runs it: under the ipcm_sim runner, and on its own where
# no driver is needed (decode, refused command lines) or none is there. In a
# cross build the runner and the tool run under the emulator.

if(TARGET ipcm_sim)
  ipcm_add_test(NAME ipcmctl_test NO_SIM SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ctl_info_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ctl_send_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ctl_monitor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ctl_cli_test.cpp)
  ipcm_target_emulator(ipcmctl_test)
  target_include_directories(ipcmctl_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(ipcmctl_test PRIVATE
    IPCM_E2E_SIM="$<TARGET_FILE:ipcm_sim>"
    IPCM_E2E_CTL="$<TARGET_FILE:ipcmctl>")
  add_dependencies(ipcmctl_test ipcm_sim ipcm_sim_preload ipcmctl)
endif()
