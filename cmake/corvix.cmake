# Helpers shared by every target of the tree.

# Unity builds: the files of a target are compiled in batches, each batch one
# translation unit, so the standard library, nlohmann-json, GoogleTest and
# Asio are parsed and their templates instantiated and compiled once per batch
# instead of once per file (six files of the migration library: a quarter of
# the CPU time they take apart). Names in unnamed namespaces and file-level
# `using` declarations share a batch with the target's other files: two files
# of one target may not define the same helper name (the build says
# "redefinition of ..."). -DCORVIX_UNITY_BUILD=OFF compiles file by file,
# which rebuilds one edited file faster.
option(CORVIX_UNITY_BUILD "Compile the files of each multi-file target in batches (unity build)" ON)
set(CORVIX_UNITY_BATCH_SIZE 16 CACHE STRING "Files per translation unit of a unity build")

# corvix_unity_build(<target>)
# Opts a target of more than one file into the unity build.
function(corvix_unity_build target)
  if(NOT CORVIX_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVIX_UNITY_BATCH_SIZE})
  # GCC flags a type with a member of a type from an unnamed namespace when
  # the type is not in the main file, meant for headers; every batched .cpp
  # is included, and coroutine frames are such types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# corvix_deliverable(<name> <source dir> [LINKS <targets>...])
# One shared library per deliverable, built from every .cpp in its folder (a
# unity build).
function(corvix_deliverable name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(corvix_${name} SHARED ${sources})
  target_include_directories(corvix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvix_${name} PUBLIC corvix_support ${ARG_LINKS})
  add_dependencies(corvix_${name} corvix_support_companions)
  corvix_unity_build(corvix_${name})
endfunction()

# The tests' own code (assertions, fixtures' set-up) runs briefly and is
# compiled at -O0, which halves its compile time; the libraries under test,
# and the test helpers' library, keep the build's optimisation.
option(CORVIX_OPTIMIZE_TEST_CODE "Compile the test executables' own files with the build's optimisation" OFF)

# 0: every test is its own ctest entry (one process per test). N > 0: each
# test executable is registered as N GoogleTest shards, each one process
# running its share of the tests; scripts/test uses this where starting a
# process is dear (the sanitizer build: about a third of a second each).
set(CORVIX_TEST_SHARDS 0 CACHE STRING "ctest entries per test executable (0: one per test)")

# corvix_test_suite(<name> <dir> [LINKS <targets>...])
# One GoogleTest executable per test folder, built as a unity build; every
# test (or shard, see CORVIX_TEST_SHARDS) becomes its own ctest entry so ctest
# can run them in parallel.
function(corvix_test_suite name dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE corvix_testing ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${name}_tests corvix_support_companions)
  corvix_unity_build(${name}_tests)
  if(NOT CORVIX_OPTIMIZE_TEST_CODE)
    target_compile_options(${name}_tests PRIVATE -O0)
  endif()
  if(CORVIX_TEST_SHARDS GREATER 0)
    math(EXPR last "${CORVIX_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}_tests/${index} COMMAND ${name}_tests --gtest_brief=1)
      set_tests_properties(${name}_tests/${index} PROPERTIES TIMEOUT 1200
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${CORVIX_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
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
