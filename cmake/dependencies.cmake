# Third-party libraries, as the link targets the modules name:
#   dep::utf8proc, dep::gmp, dep::fmt, dep::crypto (OpenSSL's libcrypto), dep::libssh.
#
# On Linux they are the system's shared libraries, so that a security update of any of them
# reaches tolvar without a rebuild.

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
