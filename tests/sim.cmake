# The simulator itself, driven through the plain device calls; needs no
# library.
if(TARGET ipcm_sim_inproc)
  add_executable(sim_test ${CMAKE_CURRENT_LIST_DIR}/sim_test.cpp)
  target_link_libraries(sim_test PRIVATE GTest::gtest_main ipcm_sim_inproc)
  target_include_directories(sim_test PRIVATE ${PROJECT_SOURCE_DIR}/lib)
  gtest_discover_tests(sim_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()

# The runner with its preloaded interposer, around a plain program.
if(TARGET ipcm_sim)
  add_executable(sim_probe ${CMAKE_CURRENT_LIST_DIR}/sim_probe.cpp)
  target_include_directories(sim_probe PRIVATE ${PROJECT_SOURCE_DIR}/lib)
  add_executable(sim_remote_test ${CMAKE_CURRENT_LIST_DIR}/sim_remote_test.cpp)
  target_link_libraries(sim_remote_test PRIVATE GTest::gtest_main)
  # Under cross builds the runner itself needs the emulator.
  ipcm_target_emulator(sim_remote_test)
  target_compile_definitions(sim_remote_test PRIVATE
    IPCM_SIM="$<TARGET_FILE:ipcm_sim>" SIM_PROBE="$<TARGET_FILE:sim_probe>")
  add_dependencies(sim_remote_test ipcm_sim ipcm_sim_preload sim_probe)
  gtest_discover_tests(sim_remote_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()
