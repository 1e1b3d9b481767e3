# cmake -DHTML=<folder> -P reproducible_html.cmake
#
# Doxygen names the page of a source folder after a hash of the folder's
# absolute path, which differs from one build folder to the next; the
# packages of every architecture must carry the same reference pages. Each
# folder page is renamed here after the folder's name (dir_headers.html),
# and every link to it with it.
file(GLOB pages ${HTML}/dir_*.html)
file(GLOB files ${HTML}/*.html ${HTML}/*.js)
foreach(page ${pages})
  file(STRINGS ${page} title REGEX "<div class=\"title\">[^<]* Directory Reference")
  if(NOT title MATCHES "<div class=\"title\">([A-Za-z0-9_.-]+) Directory Reference")
    message(FATAL_ERROR "reproducible_html: ${page} names no folder")
  endif()
  set(new dir_${CMAKE_MATCH_1})
  get_filename_component(old ${page} NAME_WE)
  if(EXISTS ${HTML}/${new}.html)
    message(FATAL_ERROR "reproducible_html: two folders named ${CMAKE_MATCH_1}")
  endif()
  file(RENAME ${page} ${HTML}/${new}.html)
  list(TRANSFORM files REPLACE "/${old}\\.html$" "/${new}.html")
  foreach(f ${files})
    file(READ ${f} text)
    string(FIND "${text}" "${old}" at)
    if(NOT at EQUAL -1)
      string(REPLACE "${old}" "${new}" text "${text}")
      file(WRITE ${f} "${text}")
    endif()
  endforeach()
endforeach()
