# The C++ interface ipcm.hpp against the in-process simulator: the owners'
# rules (buffers returned exactly once, one Port, channels outliving their
# Port, handlers outliving nothing), read_for and the error codes.
if(TARGET ipcm_sim_inproc)
  foreach(t port buffer anon msg)
    ipcm_add_test(NAME cxx_${t}_test SOURCES cxx/${t}_test.cpp)
    target_include_directories(cxx_${t}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cxx)
  endforeach()
endif()

# The hot paths of the zero-cost benchmark make the same driver calls
# through ipcm.hpp as through the C calls.
if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME cxx_same_calls_test
    SOURCES cxx/same_calls_test.cpp ${PROJECT_SOURCE_DIR}/bench/zero_cost_paths.cpp)
  target_include_directories(cxx_same_calls_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cxx
                             ${PROJECT_SOURCE_DIR}/bench)
endif()

# ipcm.hpp builds warnings-clean without exceptions and without RTTI.
add_library(cxx_no_exceptions_build OBJECT cxx/no_exceptions_build.cpp)
target_link_libraries(cxx_no_exceptions_build PRIVATE ipcm)
target_compile_options(cxx_no_exceptions_build PRIVATE -fno-exceptions -fno-rtti)

# The examples under the ipcm_sim runner.
if(TARGET ipcm_sim AND TARGET cxx_event_loop)
  ipcm_add_test(NAME cxx_examples_e2e_test SOURCES cxx/examples_e2e_test.cpp NO_SIM)
  ipcm_target_emulator(cxx_examples_e2e_test)
  target_compile_definitions(cxx_examples_e2e_test PRIVATE IPCM_E2E_SIM="$<TARGET_FILE:ipcm_sim>")
  add_dependencies(cxx_examples_e2e_test ipcm_sim ipcm_sim_preload)
  foreach(lang c cxx)
    foreach(name send_line anon_listen msg_read event_loop)
      if(TARGET ${lang}_${name})
        string(TOUPPER "IPCM_EXAMPLE_${lang}_${name}" def)
        target_compile_definitions(cxx_examples_e2e_test PRIVATE ${def}="$<TARGET_FILE:${lang}_${name}>")
        add_dependencies(cxx_examples_e2e_test ${lang}_${name})
      endif()
    endforeach()
  endforeach()
endif()
