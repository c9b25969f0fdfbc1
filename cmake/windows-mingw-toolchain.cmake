# Cross-compiles the x86-64 Windows program (Windows 7 SP1 and later) on
# Debian with mingw-w64's GCC, the POSIX-threads variant (std::thread and
# std::mutex need it). scripts/build_windows.sh uses it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows-mingw-toolchain.cmake ...
# Everything is linked statically (libstdc++, libgcc, winpthread and the
# bundled libraries), so the .exe is one file that imports system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER /usr/bin/${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${_triplet}-windres)
set(CMAKE_AR /usr/bin/${_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_triplet}-ranlib CACHE FILEPATH "")

# The Windows 7 API level: a call newer than Windows 7 SP1 fails to compile
# instead of failing to load on a computer-room machine.
set(NETCHECK_TOOLCHAIN_CFLAGS "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_C_FLAGS_INIT "${NETCHECK_TOOLCHAIN_CFLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NETCHECK_TOOLCHAIN_CFLAGS}")
# The PE header says 6.1 (Windows 7) as the lowest system version.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1 -Wl,--major-os-version,6 -Wl,--minor-os-version,1")

# For the library sub-builds (cmake/BundledLibs.cmake).
set(NETCHECK_TOOLCHAIN_BIN /usr/bin)
set(NETCHECK_TOOLCHAIN_CC ${_triplet}-gcc-posix)
set(NETCHECK_TOOLCHAIN_AR ${_triplet}-ar)
set(NETCHECK_TOOLCHAIN_RANLIB ${_triplet}-ranlib)
set(NETCHECK_TOOLCHAIN_VARIABLES "")
set(NETCHECK_TOOLCHAIN_ID mingw-w64-posix-${_triplet}-win7)

# Libraries and headers from mingw-w64's folder and the shared headers.
include(${CMAKE_CURRENT_LIST_DIR}/cross_find_root.cmake)
netcheck_cross_find_root(windows-toolchain /usr/${_triplet})
