# Third-party libraries, as the link targets the modules name:
#   dep::utf8proc, dep::gmp, dep::fmt, dep::crypto (OpenSSL's libcrypto), dep::libssh.
#
# With TOLVAR_STATIC_DEPS (the default outside sanitizer and fuzzer builds) every one of them, and
# the C++ runtime, is linked from its static archive, so the program loads only the C library at
# start. Loading libssh's shared chain (libcrypto, zlib and the Kerberos libraries behind GSSAPI,
# nineteen objects in all) cost about 7 ms of every start, more than the rest of a `validate`.
# Debian ships GSSAPI only as a shared library; src/ssh/gssapi_loader.cpp opens it on first use.

if(TOLVAR_SANITIZE OR TOLVAR_FUZZ)
  set(static_default OFF)
else()
  set(static_default ON)
endif()
option(TOLVAR_STATIC_DEPS "Link libssh, OpenSSL, zlib, GMP, utf8proc, fmt and libstdc++ statically"
       ${static_default})

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

foreach(name utf8proc gmp fmt crypto libssh)
  add_library(tolvar_dep_${name} INTERFACE)
  add_library(dep::${name} ALIAS tolvar_dep_${name})
endforeach()

if(NOT TOLVAR_STATIC_DEPS)
  target_link_libraries(tolvar_dep_utf8proc INTERFACE PkgConfig::UTF8PROC)
  target_link_libraries(tolvar_dep_gmp INTERFACE gmp)
  target_link_libraries(tolvar_dep_fmt INTERFACE fmt::fmt)
  target_link_libraries(tolvar_dep_crypto INTERFACE crypto)
  target_link_libraries(tolvar_dep_libssh INTERFACE PkgConfig::LIBSSH tolvar_dep_crypto)
  return()
endif()

function(tolvar_find_archive var name)
  find_library(${var} NAMES lib${name}.a)
  if(NOT ${var})
    message(FATAL_ERROR "lib${name}.a not found: install its -dev package or set "
                        "-DTOLVAR_STATIC_DEPS=OFF")
  endif()
endfunction()
tolvar_find_archive(UTF8PROC_ARCHIVE utf8proc)
tolvar_find_archive(GMP_ARCHIVE gmp)
tolvar_find_archive(CRYPTO_ARCHIVE crypto)
tolvar_find_archive(ZLIB_ARCHIVE z)
tolvar_find_archive(LIBSSH_ARCHIVE ssh)

target_link_libraries(tolvar_dep_utf8proc INTERFACE ${UTF8PROC_ARCHIVE})
target_link_libraries(tolvar_dep_gmp INTERFACE ${GMP_ARCHIVE})
# Debian has no static libfmt; its header-only form compiles the formatter into the program.
target_link_libraries(tolvar_dep_fmt INTERFACE fmt::fmt-header-only)
target_link_libraries(tolvar_dep_crypto INTERFACE ${CRYPTO_ARCHIVE} ${CMAKE_DL_LIBS}
                      Threads::Threads)
target_include_directories(tolvar_dep_libssh INTERFACE ${LIBSSH_INCLUDE_DIRS})
target_link_libraries(tolvar_dep_libssh INTERFACE ${LIBSSH_ARCHIVE} tolvar_dep_crypto
                      ${ZLIB_ARCHIVE})

add_link_options(-static-libstdc++ -static-libgcc)
# Only what is referenced of the archives is kept, and the position-independent program's relative
# relocations are stored packed: both shorten the start.
add_link_options(LINKER:--gc-sections)
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" TOLVAR_HAS_PACKED_RELOCS)
if(TOLVAR_HAS_PACKED_RELOCS)
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()
