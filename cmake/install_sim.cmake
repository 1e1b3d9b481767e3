# The simulator in the install tree (component sim, Debian package ipcm-sim):
#   <bindir>/ipcm_sim                     the runner
#   <libdir>/ipcm/libipcm_sim_preload.so  its interposer (component preload,
#                                         package ipcm-sim-preload), found by
#                                         the runner relative to its own
#                                         location, a program of another
#                                         architecture's in that one's libdir
#   <libdir>/libipcm_{sim_inproc,simulator,sim_core}.a, <includedir>/ipcmsim/
#                                         the in-process form, for tests
#   <libdir>/ipcm/shim.dynlist            the interposed calls, for the linker
#   <libdir>/cmake/ipcm/ipcmSimTargets.cmake  ipcm::sim, ipcm::ipcm_sim
#   <libdir>/pkgconfig/ipcm-sim.pc
set(IPCM_SIM_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/ipcm)
set(IPCM_SIM_DYNLIST ${IPCM_SIM_PRIVATE_DIR}/shim.dynlist)

# Where the runner looks for the interposer: beside itself (the build tree),
# then in the private folder of its own tree, then where it was installed.
target_compile_definitions(ipcm_sim PRIVATE
  IPCM_SIM_LIBDIR="${IPCM_SIM_PRIVATE_DIR}"
  IPCM_SIM_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}"
  IPCM_SIM_PRELOAD_INSTALLED="${CMAKE_INSTALL_PREFIX}/${IPCM_SIM_PRIVATE_DIR}/$<TARGET_FILE_NAME:ipcm_sim_preload>")

add_library(ipcm::sim ALIAS ipcm_sim_inproc)
set_target_properties(ipcm_sim_inproc PROPERTIES EXPORT_NAME sim)
set_target_properties(ipcm_simulator PROPERTIES EXPORT_NAME simulator)
set_target_properties(ipcm_sim_core PROPERTIES EXPORT_NAME sim_core)
target_link_options(ipcm_sim_inproc INTERFACE
  "$<INSTALL_INTERFACE:LINKER:--dynamic-list=$<INSTALL_PREFIX>/${IPCM_SIM_DYNLIST}>")

install(TARGETS ipcm_sim_inproc ipcm_simulator ipcm_sim_core ipcm_sim EXPORT ipcmSimTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT sim)
# The interposer is a component of its own (Debian package ipcm-sim-preload,
# Multi-Arch: same): each architecture's in its own multiarch folder, so
# that a PC's runner finds the ARM ones installed beside its own.
install(TARGETS ipcm_sim_preload LIBRARY DESTINATION ${IPCM_SIM_PRIVATE_DIR} COMPONENT preload)
install(FILES ${PROJECT_SOURCE_DIR}/sim/interpose/shim.dynlist DESTINATION ${IPCM_SIM_PRIVATE_DIR} COMPONENT sim)
install(EXPORT ipcmSimTargets NAMESPACE ipcm:: DESTINATION ${IPCM_CMAKE_DIR} COMPONENT sim)

list(TRANSFORM CMAKE_DL_LIBS PREPEND "-l" OUTPUT_VARIABLE IPCM_SIM_DL_FLAGS)
string(JOIN " " IPCM_SIM_DL_FLAGS ${IPCM_SIM_DL_FLAGS})
ipcm_pkgconfig(ipcm-sim ipcm_sim_inproc "-lipcm_sim_inproc -lipcm_simulator -lipcm_sim_core"
  "-lstdc++ -pthread ${IPCM_SIM_DL_FLAGS}" sim)
