# Included by the cross toolchains: what find_package, find_library and
# find_path may see when building for another system.
#   netcheck_cross_find_root(SUBDIR ROOT...)
# Headers that are the same on every platform (nlohmann/json; GoogleTest's
# for the tests built for the target) come from this machine, each folder
# alone, linked into ${CMAKE_BINARY_DIR}/SUBDIR/host: /usr/include itself
# would put Linux's C headers first. Libraries, headers and packages come
# only from the ROOTs and that folder; programs from this machine. A macro,
# so that the settings land in the toolchain file's own scope.
macro(netcheck_cross_find_root subdir)
  set(_host ${CMAKE_BINARY_DIR}/${subdir}/host)
  file(MAKE_DIRECTORY ${_host}/usr/include ${_host}/usr/share/cmake)
  foreach(link usr/include/nlohmann usr/include/gtest usr/include/gmock
               usr/share/cmake/nlohmann_json)
    if(EXISTS /${link} AND NOT EXISTS ${_host}/${link})
      file(CREATE_LINK /${link} ${_host}/${link} SYMBOLIC)
    endif()
  endforeach()
  set(CMAKE_FIND_ROOT_PATH ${ARGN} ${_host})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endmacro()
