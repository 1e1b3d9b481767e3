# Port core, diagnostic log and system channel.

ipcm_add_test(NAME log_test SOURCES log_test.cpp NO_SIM)
target_compile_definitions(log_test PRIVATE IPCM_LIB_SOURCE_DIR="${PROJECT_SOURCE_DIR}/lib")

if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME port_test SOURCES port_test.cpp)
  ipcm_add_test(NAME pool_test SOURCES pool_test.cpp)
  ipcm_add_test(NAME sys_test SOURCES sys_test.cpp)
endif()

# The public header as a C11 program sees it, linked against the library.
add_executable(c_header_test c_header_test.c)
target_link_libraries(c_header_test PRIVATE ipcm)
set_target_properties(c_header_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_test(NAME c_header_test COMMAND c_header_test)
