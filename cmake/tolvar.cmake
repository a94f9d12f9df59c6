# tolvar_module(NAME SOURCES ... DEPS ...): a static library tolvar_NAME whose headers are
# included as "module/header.hpp" from src/.
function(tolvar_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolvar_${name} STATIC ${M_SOURCES})
  target_include_directories(tolvar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvar_${name} PUBLIC ${M_DEPS})
endfunction()

# tolvar_unit_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest
# under the label "unit". It links only what DEPS names, so a stray include fails the link.
function(tolvar_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
