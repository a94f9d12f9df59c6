# SPDX-License-Identifier: Apache-2.0
# Each directory src/<dir> is one module's headers, included as "<dir>/header.hpp". A module's
# include root is a directory in the build tree holding a single link, <dir> -> src/<dir>, so
# a module compiles against its own root and the roots of the modules it declares, nothing else:
# a stray include of an undeclared module fails with "No such file or directory".
function(tolvar_include_root dir out)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${dir})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Links `target` to DEPS: a module (tolvar_*) gives only its own include root, and only to
# `target` itself, not to whoever uses `target`; a third-party library passes on as usual.
function(tolvar_link_deps target)
  foreach(dep ${ARGN})
    if(dep MATCHES "^tolvar_")
      target_link_libraries(${target} PRIVATE ${dep})
    else()
      target_link_libraries(${target} PUBLIC ${dep})
    endif()
  endforeach()
endfunction()

# tolvar_module(NAME SOURCES ... DEPS ...): a static library tolvar_NAME over sources of the
# current directory, whose headers its users include as "<dir>/header.hpp".
function(tolvar_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  tolvar_include_root(${dir} root)
  add_library(tolvar_${name} STATIC ${M_SOURCES})
  target_include_directories(tolvar_${name} PUBLIC ${root})
  tolvar_link_deps(tolvar_${name} ${M_DEPS})
endfunction()

# tolvar_unit_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest under
# the label "unit". It sees what the modules in DEPS see and links only those.
function(tolvar_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  foreach(dep ${T_DEPS})
    if(dep MATCHES "^tolvar_")
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${dep},INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GoogleTest's assertions carry their own else-blocker, so one is safe as the only statement
  # of an unbraced if; GCC cannot see that and warns.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
