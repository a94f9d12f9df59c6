# Cross-compiles for 64-bit Windows with Debian's mingw-w64, from scripts/build-windows (which also
# builds the third-party libraries with it).
#
#   TOLVAR_WINDOWS_DEPS  prefix(es) holding the static Windows libraries; searched like a sysroot
#   TOLVAR_WINEPREFIX    the Wine prefix CTest runs the test programs in
#
# The -posix compilers, not the -win32 ones: only their libstdc++ has std::thread and std::mutex.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVAR_MINGW_TRIPLET}-windres)

# try_compile projects read this file again; they need the same search roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVAR_WINDOWS_DEPS TOLVAR_WINEPREFIX)

# Headers, libraries and CMake packages come from mingw-w64's own tree and the built libraries,
# never from the build machine's /usr; programs (compilers, Wine) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVAR_MINGW_TRIPLET} ${TOLVAR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, the C and C++ runtimes and winpthreads included: the program must start on
# a Windows machine that has nothing but Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs run under Wine, in a prefix of our own so the user's ~/.wine is left alone.
find_program(TOLVAR_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(TOLVAR_ENV env)
if(TOLVAR_WINE AND TOLVAR_ENV)
  if(NOT TOLVAR_WINEPREFIX)
    set(TOLVAR_WINEPREFIX $ENV{HOME}/.cache/tolvar-windows/wine)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${TOLVAR_ENV} WINEPREFIX=${TOLVAR_WINEPREFIX} WINEDEBUG=-all ${TOLVAR_WINE})
endif()
