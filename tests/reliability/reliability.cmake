# Reliability: the faults mended in error and lifecycle handling, the fault
# matrix, the load and the cycle suites.
if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp
    LIBS ipcm_exercise ipcm_internal)
  target_include_directories(faults_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/exercise)
endif()

# Load and cycle counts: the long versions natively, fewer where every call
# costs more (sanitizers, emulators). Override with -DIPCM_LOAD_MESSAGES=...
# and -DIPCM_CYCLES=..., or set the environment variables of the same names
# when running the test programs by hand.
if(IPCM_SANITIZE OR CMAKE_CROSSCOMPILING)
  set(ipcm_load_default 40000)
  set(ipcm_cycles_default 500)
else()
  set(ipcm_load_default 1000000)
  set(ipcm_cycles_default 10000)
endif()
set(IPCM_LOAD_MESSAGES ${ipcm_load_default} CACHE STRING "Messages of the load suite")
set(IPCM_CYCLES ${ipcm_cycles_default} CACHE STRING "Init/uninit cycles of the cycle suite")

if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp
    ENV IPCM_LOAD_MESSAGES=${IPCM_LOAD_MESSAGES} TIMEOUT 600)
  ipcm_add_test(NAME cycles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cycles_test.cpp
    ENV IPCM_CYCLES=${IPCM_CYCLES} TIMEOUT 600)
  target_include_directories(cycles_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
