# The library as other projects see it: its exported symbols, its headers
# under strict warnings, its version, and the log sink.

set(IPCM_API_DIR ${CMAKE_CURRENT_LIST_DIR})

# The dynamic symbol tables of the shared libraries.
if(BUILD_SHARED_LIBS)
  ipcm_add_test(NAME symbols_test SOURCES ${IPCM_API_DIR}/symbols_test.cpp NO_SIM)
  target_compile_definitions(symbols_test PRIVATE
    IPCM_LIBRARY_FILE="$<TARGET_FILE:ipcm>"
    IPCM_EXERCISE_FILE="$<TARGET_FILE:ipcm_exercise>"
    IPCM_PUBLIC_HEADER="${PROJECT_SOURCE_DIR}/lib/include/ipcm.h"
    IPCM_VERSION_HEADER="${PROJECT_BINARY_DIR}/lib/include/ipcm_version.h")
  add_dependencies(symbols_test ipcm_exercise)
  if(TARGET ipcm_sim_preload)
    target_compile_definitions(symbols_test PRIVATE
      IPCM_PRELOAD_FILE="$<TARGET_FILE:ipcm_sim_preload>")
    add_dependencies(symbols_test ipcm_sim_preload)
  endif()
endif()

# An application whose globals are named as the library's internals.
add_executable(collide_test ${IPCM_API_DIR}/collide_test.c)
target_link_libraries(collide_test PRIVATE ipcm ipcm_exercise)
target_include_directories(collide_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(collide_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_test(NAME collide_test COMMAND collide_test)

# The public headers compiled as C11, C17, C++17 and C++20 with -Wpedantic,
# by the build's compiler and, in a native build, by the other one of gcc and
# clang when it is installed.
set(ipcm_header_compilers "${CMAKE_C_COMPILER_ID}:${CMAKE_C_COMPILER}:${CMAKE_CXX_COMPILER}")
if(NOT CMAKE_CROSSCOMPILING)
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    find_program(IPCM_OTHER_CC clang)
    find_program(IPCM_OTHER_CXX clang++)
    set(ipcm_other_id Clang)
  else()
    find_program(IPCM_OTHER_CC gcc)
    find_program(IPCM_OTHER_CXX g++)
    set(ipcm_other_id GNU)
  endif()
  if(IPCM_OTHER_CC AND IPCM_OTHER_CXX)
    list(APPEND ipcm_header_compilers "${ipcm_other_id}:${IPCM_OTHER_CC}:${IPCM_OTHER_CXX}")
  endif()
endif()
set(ipcm_header_flags -Wall -Wextra -Wpedantic -Werror -fsyntax-only
  -I${PROJECT_SOURCE_DIR}/lib/include -I${PROJECT_BINARY_DIR}/lib/include
  -I${PROJECT_SOURCE_DIR}/exercise)
foreach(entry ${ipcm_header_compilers})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 id)
  list(GET entry 1 cc)
  list(GET entry 2 cxx)
  string(TOLOWER "${id}" id)
  foreach(std c11 c17)
    add_test(NAME header_${std}_${id}
      COMMAND ${cc} -std=${std} ${ipcm_header_flags} -Wstrict-prototypes
        ${IPCM_API_DIR}/header_probe.c)
  endforeach()
  foreach(std c++17 c++20)
    string(REPLACE "+" "x" name ${std})
    add_test(NAME header_${name}_${id}
      COMMAND ${cxx} -std=${std} ${ipcm_header_flags} -x c++ ${IPCM_API_DIR}/header_probe.c)
  endforeach()
endforeach()

# The version macros, ipcm_version() and the tools' --version.
if(TARGET ipcm_sim)
  ipcm_add_test(NAME version_test SOURCES ${IPCM_API_DIR}/version_test.cpp NO_SIM)
  ipcm_target_emulator(version_test)
  target_compile_definitions(version_test PRIVATE
    IPCM_PROJECT_VERSION="${PROJECT_VERSION}"
    IPCM_E2E_SIM="$<TARGET_FILE:ipcm_sim>"
    IPCM_EXERCISE_PROGRAM="$<TARGET_FILE:ipcm_exercise_runner>")
  add_dependencies(version_test ipcm_sim ipcm_exercise_runner)
endif()

# The log sink, from the caller's thread and the receive thread.
if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME log_sink_test SOURCES ${IPCM_API_DIR}/log_sink_test.cpp)
endif()
