# SPDX-License-Identifier: Apache-2.0
# Tests that the include roots hold: for each module, a header of its own compiles with the
# module's include directories, and a header of a module it does not declare is not found.
#   module | its own header | a header it must not see
set(tolvar_boundary_cases
  "hcl|hcl/parser.hpp|config/config.hpp"
  "cli|cli/command.hpp|commands/commands.hpp"
  "config|config/config.hpp|execution/execute.hpp"
  "ssh_config|ssh_config/ssh_config.hpp|ssh/ssh_client.hpp"
  "execution|execution/execute.hpp|ssh/ssh_client.hpp")

foreach(case ${tolvar_boundary_cases})
  string(REPLACE "|" ";" fields ${case})
  list(GET fields 0 module)
  list(GET fields 1 own)
  list(GET fields 2 stray)
  foreach(kind own stray)
    set(probe ${PROJECT_BINARY_DIR}/boundaries/${module}_${kind}.cpp)
    file(WRITE ${probe} "#include \"${${kind}}\"\n")
    add_test(NAME boundary_${module}_${kind}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
              "-I$<JOIN:$<TARGET_PROPERTY:tolvar_${module},INCLUDE_DIRECTORIES>,;-I>" ${probe}
      COMMAND_EXPAND_LISTS)
    set_tests_properties(boundary_${module}_${kind} PROPERTIES LABELS unit)
  endforeach()
  # Only this reason counts as a pass: any other compile failure leaves the test failed.
  string(REPLACE "." "\\." stray_pattern ${stray})
  set_tests_properties(boundary_${module}_stray PROPERTIES
    PASS_REGULAR_EXPRESSION "${stray_pattern}'?:? (No such file or directory|file not found)")
endforeach()
