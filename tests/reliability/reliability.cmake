# Reliability: the faults mended in error and lifecycle handling, the fault
# matrix, the load and the cycle suites.
if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp
    LIBS ipcm_exercise ipcm_internal)
  target_include_directories(faults_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/exercise)
endif()
