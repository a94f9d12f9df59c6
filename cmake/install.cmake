# SPDX-License-Identifier: Apache-2.0
# Install rules: `cmake --install build --prefix DIR` puts the program in DIR/bin, its man page in
# DIR/share/man/man1 and its shell completions where bash-completion, zsh and fish look for them.
#
# The completion files are the built program's own `completion` output, written at build time, so
# they cannot drift from the command tree. The man page is written in scdoc and built to roff with
# the project's version in its footer. scripts/package turns the installed tree into a .deb.

if(NOT TARGET tolvar OR WIN32)
  return()
endif()

include(GNUInstallDirs)

find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc not found: it builds the man page; run scripts/bootstrap")
endif()

set(doc_dir ${CMAKE_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/tolvar.1.scd ${doc_dir}/tolvar.1.scd @ONLY)
# Written through a temporary name, so a failed run leaves no half-written output behind.
add_custom_command(
  OUTPUT ${doc_dir}/tolvar.1
  COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" ${SCDOC}
          ${doc_dir}/tolvar.1.scd ${doc_dir}/tolvar.1
  DEPENDS ${doc_dir}/tolvar.1.scd
  COMMENT "Building the man page tolvar.1"
  VERBATIM)
add_custom_target(tolvar_man ALL DEPENDS ${doc_dir}/tolvar.1)

set(completion_dir ${CMAKE_BINARY_DIR}/completions)
set(completion_files)
foreach(shell bash zsh fish)
  set(file ${completion_dir}/tolvar.${shell})
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${completion_dir}
    COMMAND sh -c "\"$0\" completion $1 > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            $<TARGET_FILE:tolvar> ${shell} ${file}
    DEPENDS tolvar
    COMMENT "Writing the ${shell} completion of tolvar"
    VERBATIM)
  list(APPEND completion_files ${file})
endforeach()
add_custom_target(tolvar_completions ALL DEPENDS ${completion_files})

install(TARGETS tolvar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${doc_dir}/tolvar.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${completion_dir}/tolvar.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tolvar)
install(FILES ${completion_dir}/tolvar.zsh
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions RENAME _tolvar)
install(FILES ${completion_dir}/tolvar.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
