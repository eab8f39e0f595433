# Helpers for the module test folders.

# morwen_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered
# with CTest one by one.
function(morwen_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MORWEN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LC_ALL=C")
endfunction()
