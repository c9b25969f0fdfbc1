# c-ares and libcurl built from their release tarballs, pinned by version and
# SHA-256, and linked into the binary. libcurl carries only what the program
# uses: HTTPS over HTTP/1.1 and HTTP/2 (nghttp2), gzip (zlib) and proxies.
# TLS is the system's OpenSSL on Linux and a static OpenSSL on macOS.
include(ExternalProject)
enable_language(C)
find_package(Threads REQUIRED)

set(NETCHECK_CARES_VERSION 1.34.5)
set(NETCHECK_CARES_SHA256 7d935790e9af081c25c495fd13c2cfcda4792983418e96358ef6e7320ee06346)
set(NETCHECK_CURL_VERSION 8.14.1)
set(NETCHECK_CURL_SHA256 6766ada7101d292b42b8b15681120acd68effa4a9660935853cf6d61f0d984d4)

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

set(_prefix ${CMAKE_BINARY_DIR}/bundled)
set(_lib ${_prefix}/lib)
file(MAKE_DIRECTORY ${_prefix}/include)

if(APPLE)
  # Homebrew's openssl@3 ships libssl.a and libcrypto.a; OPENSSL_ROOT_DIR points at them.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(_ca_bundle /etc/ssl/cert.pem)
  set(_ca_path none)
else()
  set(_ca_bundle auto)
  set(_ca_path auto)
endif()
find_package(OpenSSL 3 REQUIRED)

# Static archives where the system has them, so the binary needs no more
# shared objects than the C library and OpenSSL.
find_library(NETCHECK_NGHTTP2_LIBRARY NAMES libnghttp2.a nghttp2)
find_path(NETCHECK_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h)
if(NOT NETCHECK_NGHTTP2_LIBRARY OR NOT NETCHECK_NGHTTP2_INCLUDE_DIR)
  message(FATAL_ERROR "NETCHECK_BUNDLED_LIBS needs nghttp2 (libnghttp2-dev, or brew install libnghttp2)")
endif()
if(APPLE)
  find_package(ZLIB REQUIRED)  # part of macOS
  set(_zlib_library ${ZLIB_LIBRARIES})
else()
  find_library(NETCHECK_ZLIB_ARCHIVE NAMES libz.a)
  if(NOT NETCHECK_ZLIB_ARCHIVE)
    message(FATAL_ERROR "NETCHECK_BUNDLED_LIBS needs zlib's static archive (zlib1g-dev)")
  endif()
  set(_zlib_library ${NETCHECK_ZLIB_ARCHIVE})
endif()
find_path(_zlib_include zlib.h)

set(_common_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${_prefix}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_OSX_ARCHITECTURES=${CMAKE_OSX_ARCHITECTURES}
    -DCMAKE_OSX_DEPLOYMENT_TARGET=${CMAKE_OSX_DEPLOYMENT_TARGET})

ExternalProject_Add(bundled_cares
  URL https://github.com/c-ares/c-ares/releases/download/v${NETCHECK_CARES_VERSION}/c-ares-${NETCHECK_CARES_VERSION}.tar.gz
  URL_HASH SHA256=${NETCHECK_CARES_SHA256}
  DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
  DOWNLOAD_NAME c-ares-${NETCHECK_CARES_VERSION}.tar.gz
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  CMAKE_ARGS ${_common_args}
             -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_STATIC_PIC=ON
             -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
  BUILD_BYPRODUCTS ${_lib}/libcares.a)

ExternalProject_Add(bundled_curl
  URL https://curl.se/download/curl-${NETCHECK_CURL_VERSION}.tar.gz
  URL_HASH SHA256=${NETCHECK_CURL_SHA256}
  DOWNLOAD_DIR ${NETCHECK_TARBALL_CACHE}
  DOWNLOAD_NAME curl-${NETCHECK_CURL_VERSION}.tar.gz
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  CMAKE_ARGS ${_common_args}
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
             -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON
             # TLS, HTTP/2 and gzip.
             -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR}
             -DOPENSSL_USE_STATIC_LIBS=${OPENSSL_USE_STATIC_LIBS}
             -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR=${NETCHECK_NGHTTP2_INCLUDE_DIR}
             -DNGHTTP2_LIBRARY=${NETCHECK_NGHTTP2_LIBRARY}
             -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR=${_zlib_include} -DZLIB_LIBRARY=${_zlib_library}
             -DCURL_CA_BUNDLE=${_ca_bundle} -DCURL_CA_PATH=${_ca_path}
  BUILD_BYPRODUCTS ${_lib}/libcurl.a)

add_library(netcheck_cares INTERFACE)
add_dependencies(netcheck_cares bundled_cares)
target_include_directories(netcheck_cares INTERFACE ${_prefix}/include)
target_compile_definitions(netcheck_cares INTERFACE CARES_STATICLIB)
target_link_libraries(netcheck_cares INTERFACE ${_lib}/libcares.a Threads::Threads)
if(APPLE)
  target_link_libraries(netcheck_cares INTERFACE resolv)
endif()

add_library(netcheck_curl INTERFACE)
add_dependencies(netcheck_curl bundled_curl)
target_include_directories(netcheck_curl INTERFACE ${_prefix}/include)
target_compile_definitions(netcheck_curl INTERFACE CURL_STATICLIB)
target_link_libraries(netcheck_curl INTERFACE ${_lib}/libcurl.a ${NETCHECK_NGHTTP2_LIBRARY}
                      OpenSSL::SSL OpenSSL::Crypto ${_zlib_library} Threads::Threads)
if(APPLE)
  target_link_libraries(netcheck_curl INTERFACE "-framework CoreFoundation"
                        "-framework CoreServices" "-framework SystemConfiguration")
endif()
