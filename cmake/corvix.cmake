# Helpers shared by every target of the tree.

# corvix_deliverable(<name> <source dir> [LINKS <targets>...])
# One shared library per deliverable, built from every .cpp in its folder.
function(corvix_deliverable name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(corvix_${name} SHARED ${sources})
  target_include_directories(corvix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvix_${name} PUBLIC corvix_support ${ARG_LINKS})
  add_dependencies(corvix_${name} corvix_support_companions)
endfunction()

# corvix_test_suite(<name> <dir> [LINKS <targets>...])
# One GoogleTest executable per test folder; every test becomes its own ctest
# entry so ctest can run them in parallel.
function(corvix_test_suite name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE corvix_testing ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${name}_tests corvix_support_companions)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# corvix_hide_internals(<target>)
# Opt-in: the target's symbols are hidden from other libraries, except those
# marked CORVIX_EXPORT (corvix/support/export.h). Fewer exported symbols mean
# fewer symbol look-ups when a command loads the library, and calls inside it
# that need no indirection. A target opts in once every function, class and
# variable that another target or a test uses is marked; see README.
function(corvix_hide_internals target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
