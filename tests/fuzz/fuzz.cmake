# Fuzz targets: the library driven through the in-process simulator with the
# bytes that the companion core or the driver controls.
#
# Every build replays the seed corpus (tests/fuzz/corpus/<target>) as a
# plain test. A clang build with IPCM_FUZZ=ON also builds each target with
# libFuzzer and runs it for IPCM_FUZZ_RUNS inputs (at most
# IPCM_FUZZ_SECONDS), starting from the seeds; what it finds new is kept in
# the build directory, never in the tree.
set(IPCM_FUZZ_RUNS 20000 CACHE STRING "Inputs per fuzz target in the bounded test run")
set(IPCM_FUZZ_SECONDS 120 CACHE STRING "Time limit in seconds of one bounded fuzz run")
set(IPCM_FUZZ_TARGETS anon_recv msg_read sys_log port_setup)
set(IPCM_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

if(TARGET ipcm_sim_inproc)
  foreach(t ${IPCM_FUZZ_TARGETS})
    set(corpus ${IPCM_FUZZ_DIR}/corpus/${t})
    add_executable(fuzz_${t}_replay ${IPCM_FUZZ_DIR}/fuzz_${t}.cpp ${IPCM_FUZZ_DIR}/fuzz_replay.cpp)
    target_link_libraries(fuzz_${t}_replay PRIVATE ipcm ipcm_sim_inproc Threads::Threads)
    target_include_directories(fuzz_${t}_replay PRIVATE ${IPCM_FUZZ_DIR})
    add_test(NAME fuzz_${t}_replay COMMAND fuzz_${t}_replay ${corpus})
    set_tests_properties(fuzz_${t}_replay PROPERTIES TIMEOUT 300)

    if(IPCM_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_executable(fuzz_${t} ${IPCM_FUZZ_DIR}/fuzz_${t}.cpp)
      target_link_libraries(fuzz_${t} PRIVATE ipcm ipcm_sim_inproc Threads::Threads)
      target_include_directories(fuzz_${t} PRIVATE ${IPCM_FUZZ_DIR})
      target_compile_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${t})
      file(MAKE_DIRECTORY ${found})
      add_test(NAME fuzz_${t}
        COMMAND fuzz_${t} -runs=${IPCM_FUZZ_RUNS} -max_total_time=${IPCM_FUZZ_SECONDS}
                -timeout=30 -print_final_stats=1 -artifact_prefix=${found}/
                ${found} ${corpus})
      math(EXPR fuzz_timeout "${IPCM_FUZZ_SECONDS} + 120")
      set_tests_properties(fuzz_${t} PROPERTIES TIMEOUT ${fuzz_timeout})
    endif()
  endforeach()
endif()
