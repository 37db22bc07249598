# Helpers shared by every target of the tree.

# corvix_deliverable(<name> <source dir> [LINKS <targets>...])
# One shared library per deliverable, built from every .cpp in its folder.
function(corvix_deliverable name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(corvix_${name} SHARED ${sources})
  target_include_directories(corvix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvix_${name} PUBLIC corvix_support ${ARG_LINKS})
endfunction()

# corvix_test_suite(<name> <dir> [LINKS <targets>...])
# One GoogleTest executable per test folder; every test becomes its own ctest
# entry so ctest can run them in parallel.
function(corvix_test_suite name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE corvix_testing ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
