# The simulator itself, driven through the plain device calls; needs no
# library.
if(TARGET ipcm_sim_inproc)
  add_executable(sim_test ${CMAKE_CURRENT_LIST_DIR}/sim_test.cpp)
  target_link_libraries(sim_test PRIVATE GTest::gtest_main ipcm_sim_inproc)
  target_include_directories(sim_test PRIVATE ${PROJECT_SOURCE_DIR}/lib)
  gtest_discover_tests(sim_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()
