# Debian packages of the install tree, one per install component:
#
#   libipcm<major>  runtime   libipcm.so.<major>, libipcm_exercise.so.<major>
#   libipcm-dev     dev       headers, link names, ipcm.pc, the CMake package
#   ipcm-tools      tools     ipcm_send, ipcm_exercise and their pages
#   ipcm-sim        sim       the simulator: runner, interposer, in-process form
#   python3-ipcm    python    the Python package, where it is built (not in a
#                             cross build without the target's Python)
#
# Made by cpack -G DEB in a shared-library build installed under /usr (the
# presets deb-amd64, deb-armhf and deb-arm64). A cross build names its
# dependencies itself: dpkg-shlibdeps knows only the machine's own libraries.
set(IPCM_DEB_MAINTAINER "ipcm maintainers <ipcm@localhost>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ipcm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IPCM_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of the inter-processor message facility (IPCM)")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL runtime dev tools sim)
get_property(IPCM_DEB_PYTHON GLOBAL PROPERTY IPCM_PYTHON_PACKAGE)
if(IPCM_DEB_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

set(IPCM_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(IPCM_DEB_RUNTIME libipcm${PROJECT_VERSION_MAJOR})
if(CMAKE_CROSSCOMPILING)
  # What dpkg-shlibdeps finds in a native build of the Debian 12 tool chain:
  # the library needs only the C library (symbol versions of 2.34 and
  # later, for 64-bit time), the programs the C++ run-time of GCC 12 too.
  set(IPCM_DEB_BASE "libc6 (>= 2.34)")
  set(IPCM_DEB_BASE_CXX "libgcc-s1 (>= 3.0)" "libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tools link the runtime package's libraries, staged beside them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set(IPCM_DEB_BASE "")
  set(IPCM_DEB_BASE_CXX "")
endif()
# ipcm_deb_depends(<var> <dependency>...) - the base list, then these.
function(ipcm_deb_depends var)
  set(all ${IPCM_DEB_BASE} ${ARGN})
  list(REMOVE_ITEM all "")
  string(JOIN ", " all ${all})
  set(${var} "${all}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${IPCM_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the inter-processor message facility
 User-space client of the IPCM driver: port core, anonymous, message and
 system channels, and the exercise routines' library.")
ipcm_deb_depends(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
# A shlibs file, so that programs built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libipcm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the inter-processor message facility - development files
 Headers, link names, pkg-config file and CMake package of libipcm.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${IPCM_DEB_RUNTIME} (= ${IPCM_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "ipcm-sim")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ipcm-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "inter-processor message facility - command-line tools
 ipcm_send sends a text line to the companion core's console; ipcm_exercise
 runs the exercise routines of the message channel, pool and anonymous
 channel.")
ipcm_deb_depends(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${IPCM_DEB_BASE_CXX}
  "${IPCM_DEB_RUNTIME} (= ${IPCM_DEB_VERSION})")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ipcm-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_DESCRIPTION "inter-processor message facility - simulated driver and companion core
 ipcm_sim runs an unmodified program against a simulated IPCM driver and
 companion core; the in-process form lets an application's own tests run
 without the hardware.")
ipcm_deb_depends(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS ${IPCM_DEB_BASE_CXX})
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "libipcm-dev")

if(IPCM_DEB_PYTHON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ipcm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "inter-processor message facility - Python 3 bindings
 The Python package ipcm over the C++ interface of libipcm, the client of
 the simulator's control connection (ipcm.sim) and a pytest plugin whose
 fixtures run a program under ipcm_sim and script its companion core.")
  # The extension is built for this interpreter's minor version.
  set(py_ver ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
  math(EXPR py_next "${Python_VERSION_MINOR} + 1")
  ipcm_deb_depends(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ${IPCM_DEB_BASE_CXX}
    "${IPCM_DEB_RUNTIME} (= ${IPCM_DEB_VERSION})" "python3 (>= ${py_ver})"
    "python3 (<< ${Python_VERSION_MAJOR}.${py_next})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "ipcm-sim, python3-pytest")
endif()

include(CPack)
