# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS,
# see cmake/deb.cmake); completes each package in place:
#
#   Depends     what the package declares, then, for every library that a
#               program or library of the package needs (its NEEDED
#               entries): the package of this set that holds it, at this
#               version, or the package of the machine that holds it, as
#               that package's shlibs file names it (unversioned there: at
#               least the version built against)
#   Multi-Arch  "same" for the packages named in CPACK_IPCM_MULTIARCH_SAME
#   ldconfig    cpack's maintainer scripts that only call ldconfig are
#               dropped: the runtime package activates ldconfig's trigger
#
# Reads CPACK_PACKAGE_FILES, CPACK_IPCM_LIBDIRS, CPACK_IPCM_OBJDUMP,
# CPACK_IPCM_MULTIARCH_SAME and CPACK_IPCM_VERSION.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(DPKG_QUERY dpkg-query REQUIRED)

set(work ${CPACK_TOPLEVEL_DIRECTORY}/ipcm_deb_finish)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# needed_of(<dir> <out>) - the NEEDED entries of every ELF file under <dir>.
function(needed_of dir out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*)
  list(FILTER files EXCLUDE REGEX "/DEBIAN/")
  set(all)
  foreach(f ${files})
    if(IS_SYMLINK ${f})
      continue()
    endif()
    file(READ ${f} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND ${CPACK_IPCM_OBJDUMP} -p ${f} OUTPUT_VARIABLE dump
      RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "deb_finish: ${CPACK_IPCM_OBJDUMP} cannot read ${f}")
    endif()
    string(REGEX MATCHALL "NEEDED +[^\n]+" lines "${dump}")
    foreach(l ${lines})
      string(REGEX REPLACE "NEEDED +" "" so "${l}")
      list(APPEND all ${so})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# machine_dependency(<soname> <out>) - the dependency on the machine's
# package that holds <soname>.
function(machine_dependency soname out)
  foreach(d ${CPACK_IPCM_LIBDIRS})
    if(NOT EXISTS ${d}/${soname})
      continue()
    endif()
    execute_process(COMMAND ${DPKG_QUERY} -S ${d}/${soname} OUTPUT_VARIABLE owner
      RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      continue()
    endif()
    string(REGEX REPLACE ": .*" "" pkg "${owner}")
    # libfoo.so.N (shlibs "libfoo N") or libfoo-N.so (shlibs "libfoo-N").
    if(soname MATCHES "^(.+)\\.so\\.([^.]+)")
      set(key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    elseif(soname MATCHES "^(.+)-([^-]+)\\.so$")
      set(key "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}")
    else()
      set(key "${soname}")
    endif()
    set(shlibs /var/lib/dpkg/info/${pkg}.shlibs)
    if(NOT EXISTS ${shlibs})
      message(FATAL_ERROR "deb_finish: ${pkg} (holding ${soname}) has no shlibs file")
    endif()
    file(STRINGS ${shlibs} entries)
    set(dep)
    string(LENGTH "${key} " key_length)
    foreach(entry ${entries})
      string(FIND "${entry}" "${key} " at)
      if(at EQUAL 0)
        string(SUBSTRING "${entry}" ${key_length} -1 dep)
        break()
      endif()
    endforeach()
    if(NOT dep)
      message(FATAL_ERROR "deb_finish: ${shlibs} does not name ${soname}")
    endif()
    # A cross tool chain's shlibs name the target's packages with their
    # architecture (libc6:arm64); a package of that architecture names them
    # plainly.
    string(REGEX REPLACE ":[a-z0-9]+" "" dep "${dep}")
    if(NOT dep MATCHES "\\(")
      execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} ${pkg} OUTPUT_VARIABLE version
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
      string(REGEX REPLACE "-[^-]*$" "" version "${version}")
      set(dep "${dep} (>= ${version})")
    endif()
    set(${out} "${dep}" PARENT_SCOPE)
    return()
  endforeach()
  message(FATAL_ERROR "deb_finish: no package of this machine holds ${soname} "
    "(looked in ${CPACK_IPCM_LIBDIRS})")
endfunction()

# Every package unpacked, and which of its sonames each one holds.
set(names)
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Package OUTPUT_VARIABLE name
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND names ${name})
  set(deb_of_${name} ${deb})
  execute_process(COMMAND ${DPKG_DEB} -R ${deb} ${work}/${name} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE ${work}/${name} ${work}/${name}/*.so.*)
  foreach(h ${held})
    get_filename_component(so ${h} NAME)
    set(holder_of_${so} ${name})
  endforeach()
endforeach()

foreach(name ${names})
  set(dir ${work}/${name})
  # A newline in front, so that every field starts with one.
  file(READ ${dir}/DEBIAN/control control)
  string(PREPEND control "\n")

  # Depends: the declared ones, then the computed ones not declared.
  set(deps)
  if(control MATCHES "\nDepends: ([^\n]*)")
    string(REPLACE ", " ";" deps "${CMAKE_MATCH_1}")
  endif()
  needed_of(${dir} needed)
  foreach(so ${needed})
    if(DEFINED holder_of_${so})
      if(holder_of_${so} STREQUAL name)
        continue()
      endif()
      set(dep "${holder_of_${so}} (= ${CPACK_IPCM_VERSION})")
    else()
      machine_dependency(${so} dep)
    endif()
    string(REGEX REPLACE " .*" "" dep_name "${dep}")
    set(known FALSE)
    foreach(d ${deps})
      string(REGEX REPLACE " .*" "" d_name "${d}")
      if(d_name STREQUAL dep_name)
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known)
      list(APPEND deps "${dep}")
    endif()
  endforeach()
  string(REGEX REPLACE "\nDepends: [^\n]*" "" control "${control}")
  if(deps)
    list(SORT deps)
    list(JOIN deps ", " deps)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*)" "\\1\nDepends: ${deps}" control "${control}")
  endif()

  if(name IN_LIST CPACK_IPCM_MULTIARCH_SAME)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*)" "\\1\nMulti-Arch: same" control "${control}")
  endif()
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${dir}/DEBIAN/control "${control}")

  foreach(script postinst postrm)
    if(EXISTS ${dir}/DEBIAN/${script})
      file(READ ${dir}/DEBIAN/${script} text)
      string(REGEX REPLACE "#[^\n]*|set -e|if [^\n]*then|fi|ldconfig|[ \t\n]" "" rest "${text}")
      if(text MATCHES "ldconfig" AND rest STREQUAL "")
        file(REMOVE ${dir}/DEBIAN/${script})
      endif()
    endif()
  endforeach()

  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${dir} ${deb_of_${name}}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(REMOVE_RECURSE ${work})
