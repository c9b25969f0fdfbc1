# The libraries of the one-file binary, built from their release tarballs,
# pinned by version and SHA-256, and linked in statically: OpenSSL, zlib,
# nghttp2, c-ares and libcurl. libcurl carries only what the program uses:
# HTTPS over HTTP/1.1 and HTTP/2 (nghttp2), gzip (zlib) and proxies. The same
# set is built for Linux and for macOS, so the Linux binary and its tests
# speak for the Mac's.
include(ExternalProject)
enable_language(C)
find_package(Threads REQUIRED)

set(NETCHECK_OPENSSL_VERSION 3.0.20)
set(NETCHECK_OPENSSL_SHA256 c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f)
set(NETCHECK_ZLIB_VERSION 1.2.13)
set(NETCHECK_ZLIB_SHA256 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1)
set(NETCHECK_NGHTTP2_VERSION 1.52.0)
set(NETCHECK_NGHTTP2_SHA256 6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0)
set(NETCHECK_CARES_VERSION 1.34.5)
set(NETCHECK_CARES_SHA256 7d935790e9af081c25c495fd13c2cfcda4792983418e96358ef6e7320ee06346)
set(NETCHECK_CURL_VERSION 8.14.1)
set(NETCHECK_CURL_SHA256 6766ada7101d292b42b8b15681120acd68effa4a9660935853cf6d61f0d984d4)

# OpenSSL, nghttp2 and zlib come from Debian's archive, whose .orig tarballs
# are the upstream files (zlib's is Debian's repack of 1.2.13 without the
# non-free contrib parts): the same file, with the same SHA-256, on a Mac.
set(_debian_pool https://deb.debian.org/debian/pool/main)

# Tarballs live outside the build tree, so a new build directory finds them
# there instead of fetching again (scripts/setup.sh fills the same place).
if(DEFINED ENV{NETCHECK_TARBALL_CACHE})
  set(_tarball_default "$ENV{NETCHECK_TARBALL_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_tarball_default "$ENV{XDG_CACHE_HOME}/netcheck-tarballs")
else()
  set(_tarball_default "$ENV{HOME}/.cache/netcheck-tarballs")
endif()
set(NETCHECK_TARBALL_CACHE "${_tarball_default}" CACHE PATH
    "Where the pinned library tarballs are kept between builds")

# So are the built libraries, one folder per library, version, target and
# build settings: a second build tree, or a second build after a clean one,
# links what is there instead of building OpenSSL again.
if(DEFINED ENV{NETCHECK_LIB_CACHE})
  set(_lib_cache_default "$ENV{NETCHECK_LIB_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_lib_cache_default "$ENV{XDG_CACHE_HOME}/netcheck-libs")
else()
  set(_lib_cache_default "$ENV{HOME}/.cache/netcheck-libs")
endif()
set(NETCHECK_LIB_CACHE "${_lib_cache_default}" CACHE PATH
    "Where the built pinned libraries are kept between builds")
# The architecture built for: on a Mac, the one CMAKE_OSX_ARCHITECTURES names
# (one at a time; the universal binary is joined from two builds).
set(_arch ${CMAKE_SYSTEM_PROCESSOR})
set(_apple_cflags "")
if(APPLE AND NOT CMAKE_TOOLCHAIN_FILE)
  if(CMAKE_OSX_ARCHITECTURES)
    set(_arch ${CMAKE_OSX_ARCHITECTURES})
  endif()
  # Xcode's clang: the make-based builds get what CMake gives its own.
  set(_apple_cflags "-arch ${_arch} -mmacosx-version-min=${CMAKE_OSX_DEPLOYMENT_TARGET}")
  if(CMAKE_OSX_SYSROOT)
    string(APPEND _apple_cflags " -isysroot ${CMAKE_OSX_SYSROOT}")
  endif()
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${_arch}" _target)
if(APPLE)
  string(APPEND _target "-${CMAKE_OSX_DEPLOYMENT_TARGET}")
endif()

# The trust store is the system's. On macOS that is /etc/ssl/cert.pem, the
# bundle of the system's roots that macOS keeps up to date. On Linux libcurl
# finds the distribution's bundle and hashed directory when it is configured
# (Debian: /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs), and the
# program then reads the directory alone.
if(APPLE)
  set(_ca_bundle /etc/ssl/cert.pem)
  set(_ca_path none)
  set(_openssl_dir /etc/ssl)
elseif(WIN32)
  # Windows: the system's certificate store (CURLSSLOPT_NATIVE_CA), no file.
  # OpenSSL's folder is its usual one on Windows, which only administrators
  # may write; with no configuration loaded and no file CA set it is never
  # read (a relative or drive-less path would let any user plant one).
  set(_ca_bundle none)
  set(_ca_path none)
  set(_openssl_dir "C:/Program Files/Common Files/SSL")
else()
  set(_ca_bundle auto)
  set(_ca_path auto)
  set(_openssl_dir /usr/lib/ssl)  # Debian's, where openssl.cnf and certs/ are
endif()
set(NETCHECK_CA_BUNDLE "${_ca_bundle}" CACHE STRING "libcurl's trust store file (auto: found at build time)")
set(NETCHECK_CA_PATH "${_ca_path}" CACHE STRING "libcurl's hashed trust store directory (none: the file alone)")

# What every library is built with. A cross build (scripts/build_macos.sh)
# hands its toolchain file and the variables that file reads to every
# sub-build; NETCHECK_TOOLCHAIN_ID names that toolchain in the cache, in place
# of the file's path. Make-based builds get the compiler and archiver by name
# with their folder on PATH (OpenSSL records its compiler line in the
# library); PATH goes to make as a variable, which keeps make's job server.
set(_toolchain_args)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND _toolchain_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  foreach(var IN LISTS NETCHECK_TOOLCHAIN_VARIABLES)
    list(APPEND _toolchain_args -D${var}=${${var}})
  endforeach()
  set(_make_path "PATH=${NETCHECK_TOOLCHAIN_BIN}:$ENV{PATH}")
  set(_make_env ${CMAKE_COMMAND} -E env ${_make_path} CC=${NETCHECK_TOOLCHAIN_CC}
      AR=${NETCHECK_TOOLCHAIN_AR} RANLIB=${NETCHECK_TOOLCHAIN_RANLIB})
  set(_toolchain_id ${NETCHECK_TOOLCHAIN_ID})
else()
  list(APPEND _toolchain_args -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
  set(_make_path)
  set(_make_env ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB})
  set(_toolchain_id ${CMAKE_C_COMPILER})
endif()
set(_common_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_OSX_ARCHITECTURES=${CMAKE_OSX_ARCHITECTURES}
    -DCMAKE_OSX_DEPLOYMENT_TARGET=${CMAKE_OSX_DEPLOYMENT_TARGET})

# netcheck_cached_library(NAME VERSION SETTINGS...) sets NAME_dir to the
# library's folder in the cache and NAME_cached to whether it is there.
# A build installs into a folder of its own and renames it into place when
# it is complete, so another build tree never sees half a library.
function(netcheck_cached_library name version)
  string(SHA256 settings
         "${_target};${_toolchain_id};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${ARGN}")
  string(SUBSTRING "${settings}" 0 12 settings)
  set(dir ${NETCHECK_LIB_CACHE}/${_target}/${name}-${version}-${settings})
  string(SHA256 tree "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree}" 0 8 tree)
  set(${name}_dir ${dir} PARENT_SCOPE)
  # The sub-build's own folder is per settings too: a library's configure
  # run again over an old cache can keep old answers (libcurl's CA search).
  set(${name}_build ${CMAKE_BINARY_DIR}/bundled/${name}-${settings} PARENT_SCOPE)
  set(${name}_part ${dir}.part-${tree} PARENT_SCOPE)
  if(EXISTS ${dir})
    set(${name}_cached TRUE PARENT_SCOPE)
  else()
    set(${name}_cached FALSE PARENT_SCOPE)
  endif()
endfunction()

# Source paths of the sub-builds become relative names in the objects, so no
# folder of the building machine ends up in the binary.
set(_map_sources "-ffile-prefix-map=${CMAKE_BINARY_DIR}/bundled/=")

# netcheck_library_step(NAME) adds the step that moves NAME's finished
# folder into the cache, and a target bundled_NAME the program waits for.
function(netcheck_library_step name)
  if(${name}_cached)
    add_custom_target(bundled_${name})
    return()
  endif()
  ExternalProject_Add_Step(build_${name} publish
    COMMAND ${CMAKE_COMMAND} -DFROM=${${name}_part} -DTO=${${name}_dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/publish_library.cmake
    DEPENDEES install)
  add_custom_target(bundled_${name} DEPENDS build_${name})
endfunction()

# OpenSSL: the libraries only (no programs, tests or manuals), no shared
# objects, nothing loaded at run time (no engines, no provider modules, no
# configuration file read on start: the program's TLS settings are its own
# and the same on every machine). Its directories are the system's, so the
# library never looks into a folder of the building machine. Security level 2
# is Debian's compiled-in default, which the system-library build has.
if(APPLE)
  if(_arch STREQUAL "arm64")
    set(_openssl_target darwin64-arm64)
  else()
    set(_openssl_target darwin64-x86_64)
  endif()
elseif(WIN32)
  set(_openssl_target mingw64)
elseif(_arch MATCHES "^(aarch64|arm64)$")
  set(_openssl_target linux-aarch64)
else()
  set(_openssl_target linux-x86_64)
endif()
set(_openssl_options ${_openssl_target} no-shared no-module no-dso no-engine no-tests
    no-autoload-config no-legacy no-comp no-ssl3 no-srp no-psk no-gost no-idea no-seed
    no-rc5 no-md2 no-mdc2 no-whirlpool no-cms no-ts no-ocsp no-srtp no-sctp no-dtls
    -DOPENSSL_TLS_SECURITY_LEVEL=2
    --prefix=/usr --libdir=lib --openssldir=${_openssl_dir})
# A toolchain's own C flags (the Windows API level) go to every library.
set(_extra_cflags "${_apple_cflags}")
set(_sub_cflags "${_map_sources}")
if(NETCHECK_TOOLCHAIN_CFLAGS)
  string(STRIP "${_extra_cflags} ${NETCHECK_TOOLCHAIN_CFLAGS}" _extra_cflags)
  string(APPEND _sub_cflags " ${NETCHECK_TOOLCHAIN_CFLAGS}")
endif()
netcheck_cached_library(openssl ${NETCHECK_OPENSSL_VERSION} ${_openssl_options} ${_extra_cflags})
set(_openssl_prefix ${openssl_dir}/usr)
if(NOT openssl_cached)
  set(_openssl_env ${_make_env} "CFLAGS=-O2 ${_extra_cflags}")
  ExternalProject_Add(build_openssl
    PREFIX ${openssl_build}
    URL ${_debian_pool}/o/openssl/openssl_${NETCHECK_OPENSSL_VERSION}.orig.tar.gz
    URL_HASH SHA256=${NETCHECK_OPENSSL_SHA256}
    DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
    DOWNLOAD_NAME openssl-${NETCHECK_OPENSSL_VERSION}.tar.gz
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    BUILD_IN_SOURCE ON
    CONFIGURE_COMMAND ${_openssl_env} perl ./Configure ${_openssl_options}
    BUILD_COMMAND $(MAKE) build_libs ${_make_path}
    INSTALL_COMMAND $(MAKE) install_dev DESTDIR=${openssl_part} ${_make_path}
    BUILD_BYPRODUCTS ${_openssl_prefix}/lib/libssl.a ${_openssl_prefix}/lib/libcrypto.a)
endif()
netcheck_library_step(openssl)

# zlib: its own configure (the CMake file needs a part of the tarball that
# Debian's repack leaves out), the static archive alone.
netcheck_cached_library(zlib ${NETCHECK_ZLIB_VERSION} static ${_extra_cflags})
if(NOT zlib_cached)
  set(_zlib_env ${_make_env} "CFLAGS=-O2 -fPIC ${_map_sources} ${_extra_cflags}")
  ExternalProject_Add(build_zlib
    PREFIX ${zlib_build}
    URL ${_debian_pool}/z/zlib/zlib_${NETCHECK_ZLIB_VERSION}.dfsg.orig.tar.bz2
    URL_HASH SHA256=${NETCHECK_ZLIB_SHA256}
    DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
    DOWNLOAD_NAME zlib-${NETCHECK_ZLIB_VERSION}.dfsg.tar.bz2
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    BUILD_IN_SOURCE ON
    CONFIGURE_COMMAND ${_zlib_env} ./configure --static --prefix=${zlib_part}
    BUILD_COMMAND $(MAKE) libz.a ${_make_path}
    INSTALL_COMMAND $(MAKE) install ${_make_path}
    BUILD_BYPRODUCTS ${zlib_dir}/lib/libz.a)
endif()
netcheck_library_step(zlib)

# nghttp2: the library alone.
set(_nghttp2_args ${_common_args} -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
    -DENABLE_FAILMALLOC=OFF)
netcheck_cached_library(nghttp2 ${NETCHECK_NGHTTP2_VERSION} ${_nghttp2_args})
if(NOT nghttp2_cached)
  ExternalProject_Add(build_nghttp2
    PREFIX ${nghttp2_build}
    URL ${_debian_pool}/n/nghttp2/nghttp2_${NETCHECK_NGHTTP2_VERSION}.orig.tar.gz
    URL_HASH SHA256=${NETCHECK_NGHTTP2_SHA256}
    DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
    DOWNLOAD_NAME nghttp2-${NETCHECK_NGHTTP2_VERSION}.tar.gz
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    CMAKE_ARGS ${_nghttp2_args} ${_toolchain_args} -DCMAKE_INSTALL_PREFIX=${nghttp2_part}
               "-DCMAKE_C_FLAGS=${_sub_cflags}"
    BUILD_BYPRODUCTS ${nghttp2_dir}/lib/libnghttp2.a)
endif()
netcheck_library_step(nghttp2)

set(_cares_args ${_common_args}
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_STATIC_PIC=ON
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON)
netcheck_cached_library(cares ${NETCHECK_CARES_VERSION} ${_cares_args})
if(NOT cares_cached)
  ExternalProject_Add(build_cares
    PREFIX ${cares_build}
    URL https://github.com/c-ares/c-ares/releases/download/v${NETCHECK_CARES_VERSION}/c-ares-${NETCHECK_CARES_VERSION}.tar.gz
    URL_HASH SHA256=${NETCHECK_CARES_SHA256}
    DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
    DOWNLOAD_NAME c-ares-${NETCHECK_CARES_VERSION}.tar.gz
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    CMAKE_ARGS ${_cares_args} ${_toolchain_args} -DCMAKE_INSTALL_PREFIX=${cares_part}
               "-DCMAKE_C_FLAGS=${_sub_cflags}"
    BUILD_BYPRODUCTS ${cares_dir}/lib/libcares.a)
endif()
netcheck_library_step(cares)

set(_curl_args ${_common_args}
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF
    -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF -DCURL_USE_PKGCONFIG=OFF
    # HTTP(S) and nothing else.
    -DHTTP_ONLY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_AWS=ON
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON
    -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_FORM_API=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_SRP=ON
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_IPFS=ON
    -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
    -DUSE_LIBIDN2=OFF -DUSE_APPLE_IDN=OFF -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_HTTPSRR=OFF -DUSE_ECH=OFF
    # The system resolver (getaddrinfo in a thread) finds the report server.
    -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON
    # TLS, HTTP/2 and gzip from the pinned builds above.
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR=${_openssl_prefix} -DOPENSSL_USE_STATIC_LIBS=ON
    -DOPENSSL_INCLUDE_DIR=${_openssl_prefix}/include
    -DOPENSSL_SSL_LIBRARY=${_openssl_prefix}/lib/libssl.a
    -DOPENSSL_CRYPTO_LIBRARY=${_openssl_prefix}/lib/libcrypto.a
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR=${nghttp2_dir}/include
    -DNGHTTP2_LIBRARY=${nghttp2_dir}/lib/libnghttp2.a
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=${zlib_dir}/include -DZLIB_LIBRARY=${zlib_dir}/lib/libz.a
    -DCURL_CA_BUNDLE=${NETCHECK_CA_BUNDLE} -DCURL_CA_PATH=${NETCHECK_CA_PATH})
if(MINGW)
  # FindOpenSSL's MinGW branch looks for the libraries under these names;
  # nghttp2's header declares its functions as DLL imports unless told it is
  # linked statically.
  list(APPEND _curl_args -DLIB_EAY=${_openssl_prefix}/lib/libcrypto.a
       -DSSL_EAY=${_openssl_prefix}/lib/libssl.a -DNGHTTP2_CFLAGS=-DNGHTTP2_STATICLIB)
endif()
netcheck_cached_library(curl ${NETCHECK_CURL_VERSION} ${_curl_args})
if(NOT curl_cached)
  ExternalProject_Add(build_curl
    PREFIX ${curl_build}
    URL https://curl.se/download/curl-${NETCHECK_CURL_VERSION}.tar.gz
    URL_HASH SHA256=${NETCHECK_CURL_SHA256}
    DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
    DOWNLOAD_NAME curl-${NETCHECK_CURL_VERSION}.tar.gz
    DOWNLOAD_EXTRACT_TIMESTAMP ON
    CMAKE_ARGS ${_curl_args} ${_toolchain_args} -DCMAKE_INSTALL_PREFIX=${curl_part}
               "-DCMAKE_C_FLAGS=${_sub_cflags}"
    DEPENDS bundled_openssl bundled_nghttp2 bundled_zlib
    BUILD_BYPRODUCTS ${curl_dir}/lib/libcurl.a)
endif()
netcheck_library_step(curl)

# The libraries' header folders, for scripts/check_macos_build.sh.
set(NETCHECK_BUNDLED_INCLUDE_DIRS ${_openssl_prefix}/include ${zlib_dir}/include
    ${nghttp2_dir}/include ${cares_dir}/include ${curl_dir}/include CACHE INTERNAL "")

# What the program links. Interface targets, not imported ones: their
# folders appear only once the sub-builds ran.
add_library(netcheck_openssl INTERFACE)
add_dependencies(netcheck_openssl bundled_openssl)
target_include_directories(netcheck_openssl SYSTEM INTERFACE ${_openssl_prefix}/include)
target_link_libraries(netcheck_openssl INTERFACE ${_openssl_prefix}/lib/libssl.a
                      ${_openssl_prefix}/lib/libcrypto.a Threads::Threads)

add_library(netcheck_zlib INTERFACE)
add_dependencies(netcheck_zlib bundled_zlib)
target_include_directories(netcheck_zlib SYSTEM INTERFACE ${zlib_dir}/include)
target_link_libraries(netcheck_zlib INTERFACE ${zlib_dir}/lib/libz.a)

add_library(netcheck_cares INTERFACE)
add_dependencies(netcheck_cares bundled_cares)
target_include_directories(netcheck_cares SYSTEM INTERFACE ${cares_dir}/include)
target_compile_definitions(netcheck_cares INTERFACE CARES_STATICLIB)
target_link_libraries(netcheck_cares INTERFACE ${cares_dir}/lib/libcares.a Threads::Threads)

add_library(netcheck_curl INTERFACE)
add_dependencies(netcheck_curl bundled_curl)
target_include_directories(netcheck_curl SYSTEM INTERFACE ${curl_dir}/include)
target_compile_definitions(netcheck_curl INTERFACE CURL_STATICLIB)
target_link_libraries(netcheck_curl INTERFACE ${curl_dir}/lib/libcurl.a
                      ${nghttp2_dir}/lib/libnghttp2.a netcheck_openssl netcheck_zlib Threads::Threads)
if(WIN32)
  # Winsock, the certificate store and the system's random numbers.
  target_link_libraries(netcheck_openssl INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
  target_link_libraries(netcheck_cares INTERFACE ws2_32 iphlpapi advapi32)
  target_link_libraries(netcheck_curl INTERFACE ws2_32 crypt32 bcrypt advapi32)
endif()
if(APPLE)
  # libcurl asks SystemConfiguration for the proxy settings once, so that
  # IPv4 literals convert to IPv6 on NAT64 networks.
  target_link_libraries(netcheck_curl INTERFACE "-framework CoreFoundation"
                        "-framework CoreServices" "-framework SystemConfiguration")
endif()
