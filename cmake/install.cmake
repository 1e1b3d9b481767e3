# The install tree as other projects consume it:
#   <libdir>/cmake/ipcm/    ipcmConfig.cmake, ipcmConfigVersion.cmake and the
#                           exported targets ipcm::ipcm and ipcm::exercise
#                           (the simulator adds ipcm::sim, see sim/)
#   <libdir>/pkgconfig/     ipcm.pc (and ipcm-sim.pc, see sim/)
#   <mandir>/man1/          every page of docs/man
# The tree is relocatable: the tools find the libraries, the package files
# their prefix, relative to where they lie.
include(CMakePackageConfigHelpers)

set(IPCM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ipcm)

# The tools load the project's shared libraries from the library folder of
# their own tree; a library of the project loads its siblings from its own.
file(RELATIVE_PATH IPCM_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(ipcm_send ipcmctl ipcm_exercise_runner ipcm_sim PROPERTIES
  INSTALL_RPATH "$ORIGIN/${IPCM_BIN_TO_LIB}")
set_target_properties(ipcm_exercise PROPERTIES INSTALL_RPATH "$ORIGIN")

# ---- CMake package ---------------------------------------------------------
install(EXPORT ipcmTargets NAMESPACE ipcm:: DESTINATION ${IPCM_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ipcmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ipcmConfig.cmake INSTALL_DESTINATION ${IPCM_CMAKE_DIR})
# The soname carries the major version; see CONTRIBUTING.md.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ipcmConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ipcmConfig.cmake ${PROJECT_BINARY_DIR}/ipcmConfigVersion.cmake
  DESTINATION ${IPCM_CMAKE_DIR} COMPONENT dev)

# ---- pkg-config ------------------------------------------------------------
# ipcm_pkgconfig(<name> <target> <libs> <private libs> <component>) installs
# <name>.pc, made from cmake/<name>.pc.in, for the library <target>. Its
# prefix is found from the file's own folder. A static library links only
# with its own dependencies, so then they go into Libs as well.
file(RELATIVE_PATH IPCM_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" IPCM_PC_TO_PREFIX "${IPCM_PC_TO_PREFIX}")
function(ipcm_pkgconfig name target libs private_libs component)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(APPEND libs " ${private_libs}")
  endif()
  set(IPCM_PC_LIBS "${libs}")
  set(IPCM_PC_LIBS_PRIVATE "${private_libs}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()
# The library is C++ inside: a C program linking it statically needs the
# C++ run-time.
ipcm_pkgconfig(ipcm ipcm "-lipcm" "-lstdc++ -pthread" dev)

# ---- Manual pages ----------------------------------------------------------
# Every page of docs/man, installed compressed as Debian's policy wants them
# (gzip -n: no name or time stamp, so the same page gives the same bytes);
# the simulator's go with the simulator.
file(GLOB IPCM_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
find_program(IPCM_GZIP gzip)
set(IPCM_MAN_OUTPUTS)
foreach(page ${IPCM_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  if(name MATCHES "^ipcm_sim")
    set(component sim)
  else()
    set(component tools)
  endif()
  if(IPCM_GZIP)
    set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${IPCM_GZIP} -9nc ${page} > ${out}
      DEPENDS ${page} COMMENT "Compressing ${name}")
    list(APPEND IPCM_MAN_OUTPUTS ${out})
  else()
    set(out ${page})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(ipcm_man ALL DEPENDS ${IPCM_MAN_OUTPUTS})

# ---- The simulator ---------------------------------------------------------
include(${CMAKE_CURRENT_LIST_DIR}/install_sim.cmake)

# ---- The device nodes' udev rule -------------------------------------------
# Gives the driver's nodes to the group ipcm (the Debian package of the tools
# creates it).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-ipcm.rules
  DESTINATION lib/udev/rules.d COMPONENT tools)
