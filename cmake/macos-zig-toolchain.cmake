# Cross-compiles for macOS 11.0 and later on Linux, with zig's clang and
# linker, for one architecture. scripts/build_macos.sh uses it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/macos-zig-toolchain.cmake
#         -DNETCHECK_MACOS_ARCH=x86_64|arm64 -DNETCHECK_ZIG=/path/to/zig ...
# zig brings the macOS libc headers, libSystem's stubs and a libc++ it builds
# for the target; the few SDK declarations it lacks are in macos-sdk-stubs/
# (see its README). The deployment target goes into zig's -target: zig
# ignores -mmacosx-version-min.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${NETCHECK_MACOS_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_OSX_ARCHITECTURES "")  # one architecture per build, given by -target

if(NETCHECK_MACOS_ARCH STREQUAL "arm64")
  set(_zig_target aarch64-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
elseif(NETCHECK_MACOS_ARCH STREQUAL "x86_64")
  set(_zig_target x86_64-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
else()
  message(FATAL_ERROR "NETCHECK_MACOS_ARCH must be x86_64 or arm64, not '${NETCHECK_MACOS_ARCH}'")
endif()
if(NOT EXISTS "${NETCHECK_ZIG}")
  message(FATAL_ERROR "NETCHECK_ZIG must name the zig binary (scripts/macos_toolchain.sh prints it)")
endif()
get_filename_component(_zig_home "${NETCHECK_ZIG}" DIRECTORY)
get_filename_component(_zig_cache "${_zig_home}/../cache" ABSOLUTE)
set(_stubs ${CMAKE_CURRENT_LIST_DIR}/macos-sdk-stubs)

# Small scripts in front of zig, written into the build tree: the compiler
# with the target, the stand-in SDK parts and zig's own cache; CMake's
# linker probe -Wl,-v dropped (zig refuses it); zig's folders mapped away in
# the objects, so no path of this machine is in the binary.
set(NETCHECK_TOOLCHAIN_BIN ${CMAKE_BINARY_DIR}/macos-toolchain)
foreach(tool cc c++ ar ranlib)
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    set(_args "${tool} -target ${_zig_target} -isystem ${_stubs}/include -F${_stubs}/Frameworks -ffile-prefix-map=${_zig_home}/=zig/")
  else()
    set(_args "${tool}")
  endif()
  file(CONFIGURE OUTPUT ${NETCHECK_TOOLCHAIN_BIN}/zig-${tool} @ONLY CONTENT [=[
#!/bin/sh
# zig @tool@ for @_zig_target@ (cmake/macos-zig-toolchain.cmake).
export ZIG_GLOBAL_CACHE_DIR="@_zig_cache@" ZIG_LOCAL_CACHE_DIR="@_zig_cache@"
for arg; do
  shift
  [ "$arg" = "-Wl,-v" ] && continue
  set -- "$@" "$arg"
done
exec "@NETCHECK_ZIG@" @_args@ "$@"
]=])
  file(CHMOD ${NETCHECK_TOOLCHAIN_BIN}/zig-${tool} PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${NETCHECK_TOOLCHAIN_BIN}/zig-cc)
set(CMAKE_CXX_COMPILER ${NETCHECK_TOOLCHAIN_BIN}/zig-c++)
set(CMAKE_AR ${NETCHECK_TOOLCHAIN_BIN}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${NETCHECK_TOOLCHAIN_BIN}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-14)
# No debug map in the executable: it would name every object file by its
# path on this machine. zig's linker signs the arm64 output ad hoc after this.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,-S)

# For the library sub-builds (cmake/BundledLibs.cmake): the tools by name,
# what this file reads, and a name for the toolchain in the library cache.
set(NETCHECK_TOOLCHAIN_CC zig-cc)
set(NETCHECK_TOOLCHAIN_AR zig-ar)
set(NETCHECK_TOOLCHAIN_RANLIB zig-ranlib)
set(NETCHECK_TOOLCHAIN_VARIABLES NETCHECK_MACOS_ARCH NETCHECK_ZIG)
get_filename_component(_zig_version "${_zig_home}" NAME)
set(NETCHECK_TOOLCHAIN_ID zig-${_zig_version}-${_zig_target})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${NETCHECK_TOOLCHAIN_VARIABLES})

# Libraries, headers and packages only from the stand-ins and the shared
# headers; frameworks from the stand-ins' Frameworks folder.
include(${CMAKE_CURRENT_LIST_DIR}/cross_find_root.cmake)
netcheck_cross_find_root(macos-toolchain ${_stubs})
set(CMAKE_FRAMEWORK_PATH /Frameworks)
