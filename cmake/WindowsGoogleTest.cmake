# GoogleTest for the unit tests built for Windows: Debian ships its sources
# (the googletest package), built here with the Windows toolchain. The test
# programs run under Wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(_googletest_source /usr/src/googletest)
if(NOT EXISTS ${_googletest_source}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing at ${_googletest_source} (package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own build names its targets GTest::gtest and GTest::gtest_main.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/run_under_wine.sh)
endif()
