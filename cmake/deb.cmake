# Debian packages of the install tree, one per install component:
#
#   libipcm<major>  runtime   libipcm.so.<major>, libipcm_exercise.so.<major>
#   libipcm-dev     dev       headers, link names, ipcm.pc, the CMake package;
#                             the reference pages and the examples
#   ipcm-tools      tools     ipcm_send, ipcmctl, ipcm_exercise, their pages
#                             and the device nodes' udev rule
#   ipcm-sim        sim       the simulator: runner, in-process form
#   ipcm-sim-preload preload  the runner's interposer, Multi-Arch: same
#   python3-ipcm    python    the Python package, where it is built (not in a
#                             cross build without the target's Python)
#   ipcm-twin-dkms  twin_dkms the driver's twin (kernel/) as dkms sources in
#                             /usr/src/ipcm-twin-<version>, architecture all
#
# Made by cpack -G DEB in a shared-library build installed under /usr into
# the multiarch library folder (the presets deb-amd64, deb-armhf and
# deb-arm64, which also give the hardening flags). A package is declared
# with ipcm_deb_package() below; cmake/deb_finish.cmake then completes every
# package cpack made: its Depends computed from the libraries its programs
# and libraries need, Multi-Arch, and the loader cache through a trigger.
#
# IPCM_DEB_FILES (on in the presets) installs what only a Debian package
# holds: each package's copyright, Debian changelog and lintian overrides
# in /usr/share/doc/<package> and /usr/share/lintian/overrides, the reference
# pages and the examples in libipcm-dev's doc folder.
set(IPCM_DEB_MAINTAINER "ipcm maintainers <maintainers@ipcm.example.org>" CACHE STRING
  "Maintainer field of the Debian packages (name <address>); set your team's")
option(IPCM_DEB_FILES "Install the files of the Debian packages' own (doc folders, overrides)" OFF)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ipcm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IPCM_DEB_MAINTAINER})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: cpack would put it in front of every
# package's own summary line.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Debian's architecture and multiarch triplet of the target.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(IPCM_DEB_TRIPLET x86_64-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(IPCM_DEB_TRIPLET aarch64-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(IPCM_DEB_TRIPLET arm-linux-gnueabihf)
endif()
if(IPCM_DEB_FILES AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${IPCM_DEB_TRIPLET}")
  message(FATAL_ERROR "Debian packages install into lib/${IPCM_DEB_TRIPLET}, "
    "not ${CMAKE_INSTALL_LIBDIR}: set CMAKE_INSTALL_LIBDIR (the deb presets do)")
endif()

set(IPCM_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(IPCM_DEB_RUNTIME libipcm${PROJECT_VERSION_MAJOR})
# A shlibs file, so that programs built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(IPCM_DEB_SOURCE ${PROJECT_SOURCE_DIR}/packaging/deb)
if(IPCM_DEB_FILES)
  configure_file(${IPCM_DEB_SOURCE}/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog.Debian @ONLY)
  find_program(IPCM_GZIP gzip REQUIRED)
  # gzip -n: no name or time stamp, so that every architecture's packages
  # carry the same bytes (Multi-Arch: same wants that of libipcm-dev).
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
    COMMAND ${IPCM_GZIP} -9nf ${PROJECT_BINARY_DIR}/deb/changelog.Debian
    DEPENDS ${IPCM_DEB_SOURCE}/changelog.in COMMENT "Compressing the Debian changelog")
  add_custom_target(ipcm_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz)
endif()

# ipcm_deb_package(<component> <package> <section> <multiarch> <summary> <description>)
# declares the package of an install component. <multiarch> is "same" or
# "no"; <description> is plain text, its lines joined as the long
# description. With IPCM_DEB_FILES the package's doc folder gets the
# copyright file and the Debian changelog, and packaging/deb/<package>.lintian
# (if there is one) becomes its lintian overrides. Depends beyond the
# libraries that the binaries need go into
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS after the call.
set(CPACK_COMPONENTS_ALL)
set(CPACK_IPCM_MULTIARCH_SAME)
function(ipcm_deb_package component package section multiarch summary description)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  if(multiarch STREQUAL "same")
    set(CPACK_IPCM_MULTIARCH_SAME ${CPACK_IPCM_MULTIARCH_SAME} ${package} PARENT_SCOPE)
  endif()
  if(IPCM_DEB_FILES)
    install(FILES ${IPCM_DEB_SOURCE}/copyright ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    if(EXISTS ${IPCM_DEB_SOURCE}/${package}.lintian)
      install(FILES ${IPCM_DEB_SOURCE}/${package}.lintian RENAME ${package}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
    endif()
  endif()
endfunction()

ipcm_deb_package(runtime ${IPCM_DEB_RUNTIME} libs same
  "client library of the inter-processor message facility (IPCM)"
  "The user-space client of the IPCM driver, through which programs on the
application core exchange 8-byte descriptors and shared-pool payloads with
the companion core: the port core, the anonymous, message and system
channels, and the library of the exercise routines.")
# The loader cache learns of the libraries through ldconfig's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${IPCM_DEB_SOURCE}/triggers)

ipcm_deb_package(dev libipcm-dev libdevel same
  "client library of the inter-processor message facility - development files"
  "Headers (C and C++), link names, pkg-config file and CMake package of
libipcm, with its reference pages and examples in
/usr/share/doc/libipcm-dev.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${IPCM_DEB_RUNTIME} (= ${IPCM_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "ipcm-sim")

ipcm_deb_package(tools ipcm-tools utils no
  "command-line tools of the inter-processor message facility (IPCM)"
  "ipcm_send sends a text line to the companion core's console; ipcmctl
shows what the driver reports, follows the companion core's log buffer,
sends, monitors, records and decodes messages; ipcm_exercise runs the
exercise routines of the message channel, pool and anonymous channel. A
udev rule gives the driver's device nodes to the group ipcm.")
# Its postinst creates the group ipcm of the udev rule (cpack takes a
# maintainer script by its file name).
configure_file(${IPCM_DEB_SOURCE}/ipcm-tools.postinst ${PROJECT_BINARY_DIR}/deb/tools/postinst COPYONLY)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/tools/postinst)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")

ipcm_deb_package(sim ipcm-sim devel no
  "simulated IPCM driver and companion core, for development machines"
  "ipcm_sim runs an unmodified program against a simulated driver of the
inter-processor message facility and a simulated companion core; the
in-process form lets an application's own tests run without the hardware.")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS "libipcm-dev")
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "ipcm-sim-preload (= ${IPCM_DEB_VERSION})")

ipcm_deb_package(preload ipcm-sim-preload devel same
  "interposer of the simulated IPCM driver, for programs of this architecture"
  "The library that ipcm_sim preloads into a program to serve its opens of
the IPCM driver's device nodes. Installed for several architectures side
by side (Multi-Arch: same), it lets the runner of the machine's own
ipcm-sim serve ARM programs under qemu-user, finding the interposer of
each program's architecture by itself.")

get_property(IPCM_DEB_PYTHON GLOBAL PROPERTY IPCM_PYTHON_PACKAGE)
if(IPCM_DEB_PYTHON)
  ipcm_deb_package(python python3-ipcm python no
    "Python 3 bindings of the inter-processor message facility (IPCM)"
    "The Python package ipcm over the C++ interface of libipcm: ports,
channels, pool buffers written in place and received messages as context
managers, errors as OSError subclasses, asyncio; the client of the
simulator's control connection (ipcm.sim) and a pytest plugin whose
fixtures run a program under ipcm_sim and script its companion core.")
  # The extension is built for this interpreter's minor version.
  get_property(py_version GLOBAL PROPERTY IPCM_PYTHON_VERSION)
  list(GET py_version 0 py_major)
  list(GET py_version 1 py_minor)
  math(EXPR py_next "${py_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${IPCM_DEB_RUNTIME} (= ${IPCM_DEB_VERSION}), python3 (>= ${py_major}.${py_minor}), python3 (<< ${py_major}.${py_next})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "ipcm-sim, python3-pytest")
endif()

# The driver's twin as dkms sources: the module's files, the driver's
# interface header beside them (Kbuild looks there first) and dkms.conf with
# this version.
if(IPCM_DEB_FILES AND EXISTS ${PROJECT_SOURCE_DIR}/kernel/dkms.conf)
  set(IPCM_TWIN_VERSION ${PROJECT_VERSION})
  set(twin_dest ${CMAKE_INSTALL_PREFIX}/src/ipcm-twin-${IPCM_TWIN_VERSION})
  file(GLOB twin_sources ${PROJECT_SOURCE_DIR}/kernel/*.c ${PROJECT_SOURCE_DIR}/kernel/*.h)
  install(FILES ${twin_sources} ${PROJECT_SOURCE_DIR}/kernel/Kbuild
    ${PROJECT_SOURCE_DIR}/lib/driver/ipcm_driver.h DESTINATION ${twin_dest} COMPONENT twin_dkms)
  file(READ ${PROJECT_SOURCE_DIR}/kernel/dkms.conf twin_conf)
  string(REPLACE "#MODULE_VERSION#" "${IPCM_TWIN_VERSION}" twin_conf "${twin_conf}")
  file(WRITE ${PROJECT_BINARY_DIR}/deb/twin/dkms.conf "${twin_conf}")
  install(FILES ${PROJECT_BINARY_DIR}/deb/twin/dkms.conf DESTINATION ${twin_dest}
    COMPONENT twin_dkms)
  ipcm_deb_package(twin_dkms ipcm-twin-dkms kernel no
    "twin of the IPCM driver as a Linux module (dkms sources)"
    "A Linux module with the IPCM driver's four device nodes, which forwards
every request to the simulator's engine in user space (ipcm_sim --kernel,
package ipcm-sim): programs the simulator's interposer cannot serve (static
ones, those that make system calls themselves, io_uring) run against it
on a development machine. dkms builds it for each installed kernel.")
  set(CPACK_DEBIAN_TWIN_DKMS_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_TWIN_DKMS_PACKAGE_DEPENDS "dkms")
  set(CPACK_DEBIAN_TWIN_DKMS_PACKAGE_SUGGESTS "ipcm-sim")
  foreach(script postinst prerm)
    configure_file(${IPCM_DEB_SOURCE}/ipcm-twin-dkms.${script}
      ${PROJECT_BINARY_DIR}/deb/twin_dkms/${script} @ONLY)
  endforeach()
  set(CPACK_DEBIAN_TWIN_DKMS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/twin_dkms/postinst
    ${PROJECT_BINARY_DIR}/deb/twin_dkms/prerm)
endif()

if(IPCM_DEB_FILES)
  # The reference pages (built with IPCM_DOCS) and the examples.
  if(TARGET docs)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libipcm-dev COMPONENT dev)
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libipcm-dev/examples COMPONENT dev)
endif()

# What cmake/deb_finish.cmake needs: where the target's libraries lie on this
# machine (the cross tool chain's folder, or the multiarch ones), and the
# tools to read a binary's needs with.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_IPCM_LIBDIRS ${CMAKE_FIND_ROOT_PATH})
  list(TRANSFORM CPACK_IPCM_LIBDIRS APPEND /lib)
else()
  set(CPACK_IPCM_LIBDIRS /lib/${IPCM_DEB_TRIPLET} /usr/lib/${IPCM_DEB_TRIPLET} /lib /usr/lib)
endif()
find_program(IPCM_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
set(CPACK_IPCM_OBJDUMP ${IPCM_OBJDUMP})
set(CPACK_IPCM_VERSION ${IPCM_DEB_VERSION})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)

include(CPack)
