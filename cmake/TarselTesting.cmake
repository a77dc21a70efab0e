# tarsel_add_unit_test(<name> LABEL <area> SOURCES <files...> [LIBS <targets...>])
#
# One GoogleTest executable whose cases are registered one by one with CTest, all carrying
# the area label, so that `ctest -L <area>` runs exactly one area.
set(TARSEL_TEST_AREAS engine commands manifest host page e2e)

find_package(GTest CONFIG QUIET)
if(NOT GTest_FOUND)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

function(tarsel_add_unit_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL IN_LIST TARSEL_TEST_AREAS)
    message(FATAL_ERROR "test ${name}: LABEL must be one of ${TARSEL_TEST_AREAS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main tarsel_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 600)
endfunction()

# tarsel_add_script_test(<name> LABEL <area> COMMAND <cmd...>): a non-GoogleTest check.
function(tarsel_add_script_test name)
  cmake_parse_arguments(ARG "" "LABEL;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT ARG_LABEL IN_LIST TARSEL_TEST_AREAS)
    message(FATAL_ERROR "test ${name}: LABEL must be one of ${TARSEL_TEST_AREAS}")
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 900)
endfunction()
