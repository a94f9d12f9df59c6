# SPDX-License-Identifier: Apache-2.0
# Third-party libraries, as the link targets the modules name:
#   dep::utf8proc, dep::gmp, dep::fmt, dep::crypto (OpenSSL's libcrypto), dep::libssh.
#
# On Linux they are the system's shared libraries, so that a security update of any of them
# reaches tolvar without a rebuild.
#
# On Windows they are static libraries scripts/build-windows cross-builds from Debian's sources
# into one prefix, TOLVAR_WINDOWS_DEPS, so that tolvar.exe needs no DLL but Windows' own.

if(WIN32)
  set(TOLVAR_WINDOWS_DEPS "" CACHE PATH "Prefix of the static Windows libraries (scripts/build-windows)")
  set(win_lib ${TOLVAR_WINDOWS_DEPS}/lib)
  foreach(file include/libssh/libssh.h include/openssl/crypto.h include/gmp.h include/utf8proc.h
          lib/libssh.a lib/libcrypto.a lib/libgmp.a lib/libutf8proc.a)
    if(NOT EXISTS ${TOLVAR_WINDOWS_DEPS}/${file})
      message(FATAL_ERROR "${TOLVAR_WINDOWS_DEPS}/${file} not found: TOLVAR_WINDOWS_DEPS must "
                          "name the libraries scripts/build-windows builds; run it")
    endif()
  endforeach()
  find_package(fmt REQUIRED)
  find_package(Threads REQUIRED)

  foreach(name utf8proc gmp crypto libssh)
    add_library(tolvar_win_${name} STATIC IMPORTED)
    set_target_properties(tolvar_win_${name} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${TOLVAR_WINDOWS_DEPS}/include)
  endforeach()
  set_target_properties(tolvar_win_utf8proc PROPERTIES
    IMPORTED_LOCATION ${win_lib}/libutf8proc.a
    # Without it the header declares every function dllimport.
    INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
  set_target_properties(tolvar_win_gmp PROPERTIES IMPORTED_LOCATION ${win_lib}/libgmp.a)
  set_target_properties(tolvar_win_crypto PROPERTIES
    IMPORTED_LOCATION ${win_lib}/libcrypto.a
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;gdi32;bcrypt")
  set_target_properties(tolvar_win_libssh PROPERTIES
    IMPORTED_LOCATION ${win_lib}/libssh.a
    INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
    INTERFACE_LINK_LIBRARIES "tolvar_win_crypto;Threads::Threads;ws2_32;iphlpapi")

  foreach(name utf8proc gmp fmt crypto libssh)
    add_library(tolvar_dep_${name} INTERFACE)
    add_library(dep::${name} ALIAS tolvar_dep_${name})
  endforeach()
  target_link_libraries(tolvar_dep_utf8proc INTERFACE tolvar_win_utf8proc)
  target_link_libraries(tolvar_dep_gmp INTERFACE tolvar_win_gmp)
  target_link_libraries(tolvar_dep_fmt INTERFACE fmt::fmt)
  target_link_libraries(tolvar_dep_crypto INTERFACE tolvar_win_crypto)
  target_link_libraries(tolvar_dep_libssh INTERFACE tolvar_win_libssh)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

foreach(name utf8proc gmp fmt crypto libssh)
  add_library(tolvar_dep_${name} INTERFACE)
  add_library(dep::${name} ALIAS tolvar_dep_${name})
endforeach()

target_link_libraries(tolvar_dep_utf8proc INTERFACE PkgConfig::UTF8PROC)
target_link_libraries(tolvar_dep_gmp INTERFACE gmp)
target_link_libraries(tolvar_dep_fmt INTERFACE fmt::fmt)
target_link_libraries(tolvar_dep_crypto INTERFACE crypto)
target_link_libraries(tolvar_dep_libssh INTERFACE PkgConfig::LIBSSH tolvar_dep_crypto)
