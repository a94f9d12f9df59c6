# SPDX-License-Identifier: Apache-2.0
# tolvar.exe's version resource (what Explorer's Properties shows) and application manifest
# (Windows 10/11, long paths, no elevation), compiled in with windres.

if(NOT WIN32 OR NOT TARGET tolvar)
  return()
endif()

enable_language(RC)
set(TOLVAR_COPYRIGHT "Copyright 2026 tolvar developers. Apache License 2.0.")
set(resource_dir ${CMAKE_BINARY_DIR}/windows)
set(TOLVAR_MANIFEST ${resource_dir}/tolvar.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/tolvar.manifest.in ${TOLVAR_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/tolvar.rc.in ${resource_dir}/tolvar.rc @ONLY)
set_source_files_properties(${resource_dir}/tolvar.rc PROPERTIES OBJECT_DEPENDS ${TOLVAR_MANIFEST})
target_sources(tolvar PRIVATE ${resource_dir}/tolvar.rc)

# The static libraries bring their debug sections along: most of the file, and of no use to a
# user. A RelWithDebInfo or Debug build keeps them for debugging.
target_link_options(tolvar PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
