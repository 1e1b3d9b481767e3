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
  if(CMAKE_CROSSCOMPILING)
    target_compile_definitions(cycles_test PRIVATE IPCM_CYCLES_EMULATED=1)
  endif()
endif()

# The fault matrix; its sender and exercise cells start the programs under
# the ipcm_sim runner, as a user does.
if(TARGET ipcm_sim_inproc AND TARGET ipcm_sim)
  ipcm_add_test(NAME matrix_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/matrix_test.cpp
    LIBS ipcm_exercise)
  target_include_directories(matrix_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${PROJECT_SOURCE_DIR}/exercise)
  ipcm_target_emulator(matrix_test)
  target_compile_definitions(matrix_test PRIVATE IPCM_E2E_SIM="$<TARGET_FILE:ipcm_sim>"
    IPCM_E2E_SEND="$<TARGET_FILE:ipcm_send>"
    IPCM_E2E_EXERCISE="$<TARGET_FILE:ipcm_exercise_runner>")
  add_dependencies(matrix_test ipcm_sim ipcm_sim_preload ipcm_send ipcm_exercise_runner)
endif()
