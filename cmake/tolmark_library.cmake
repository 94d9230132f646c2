# One static library per layer: a top-level folder (panoptic/, background/, ...) or
# one folder of core/src. Sources are every *.cpp under the folder except
# *_test.cpp, which go into the layer's test binary, so new files need no
# CMake edits.
#
# Layers point one way. A layer's headers are reached only through its own
# include root, <build>/layers/<target>/, which holds a link to the layer's
# folder and nothing else; a target sees the roots of the layers it links and
# no others, so an include of a layer above it (or of one it does not name)
# fails to compile, and a cycle cannot be linked.
#
# A layer's internal/ subfolder (templates its own .cpp files instantiate) is
# left out of its include root: only the layer itself, its tests and the
# targets that link <target>_internal by name see it.
#
#   tolmark_library(<target> [DIR <folder from the project root>]
#                   [DEPS <targets>...] [INTERNAL_DEPS <targets>...]
#                   [TEST_DEPS <targets>...] [BUSY_TESTS <files>...]
#                   [TSAN_SKIP] [TEST_COST <seconds>] [TEST_SHARDS <n>])
#
# DIR defaults to the calling CMakeLists.txt's folder. INTERNAL_DEPS are the
# internal targets of lower layers that this layer's own files include; they
# pass on to <target>_internal, never to <target>.
#
# TSAN_SKIP: the layer's tests start no thread, so ThreadSanitizer has nothing
# to watch in them and the TSan tree does not build them; the release tree
# runs them with a pthread_create that aborts (cmake/no_threads), so a thread
# added to one of them fails there rather than going unwatched.
# TEST_COST: about how long the tests run under the sanitizers; ctest -j
# starts the costliest first, so a long binary does not start last and run
# alone on a clean clone, which has no timings of its own.

# TEST_SHARDS: ctest runs the binary as n tests, each a GoogleTest shard
# (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX; together every test once), so that
# ctest -j spreads the longest binaries: under TSan on 2 CPUs the JSON
# splitter's tests ran 320 s, the whole ctest run, and the last of it alone.

# Sets <out> to the include root of target <name>, linking folder <dir> into it.
function(tolmark_include_root out name dir)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  get_filename_component(link_parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  if(NOT IS_SYMLINK ${root}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The same for a folder with an internal/ subfolder: the root links each
# entry of <dir> but internal/.
function(tolmark_public_root out name dir)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  if(IS_SYMLINK ${root}/${dir})
    file(REMOVE ${root}/${dir})
  endif()
  file(MAKE_DIRECTORY ${root}/${dir})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${dir}
       ${PROJECT_SOURCE_DIR}/${dir}/*)
  foreach(entry ${entries})
    if(NOT entry STREQUAL "internal" AND NOT IS_SYMLINK ${root}/${dir}/${entry})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir}/${entry} ${root}/${dir}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The GoogleTest binaries share one precompiled header of GoogleTest and the
# standard headers most files include, parsed once a build rather than once
# a file. Its holder is an executable so that its flags (-fPIE) are the
# tests' own; GCC ignores a header built with other flags.
function(tolmark_test_pch)
  set(holder_src ${PROJECT_BINARY_DIR}/tolmark_test_pch.cpp)
  if(NOT EXISTS ${holder_src})
    file(WRITE ${holder_src} "int main() { return 0; }\n")
  endif()
  add_executable(tolmark_test_pch ${holder_src})
  target_link_libraries(tolmark_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(tolmark_test_pch PRIVATE ${TOLMARK_TEST_OPTIMIZE} ${TOLMARK_TEST_UNCOUNTED})
  target_precompile_headers(tolmark_test_pch PRIVATE <gtest/gtest.h> <vector> <string> <string_view> <cstdint>
                            <cstddef> <cstring> <optional> <algorithm> <utility> <span> <limits> <cmath> <memory>
                            <random> <atomic> <variant> <mutex> <array> <unordered_map> <thread> <functional>)
endfunction()

# Marks <target>, a GoogleTest binary, as test-only code: built at
# TOLMARK_TEST_OPTIMIZE with the shared precompiled header (and, in the fuzz
# tree, without the coverage counters: TOLMARK_TEST_UNCOUNTED).
function(tolmark_test_target target)
  target_compile_options(${target} PRIVATE ${TOLMARK_TEST_OPTIMIZE} ${TOLMARK_TEST_UNCOUNTED})
  target_precompile_headers(${target} REUSE_FROM tolmark_test_pch)
endfunction()

# Runs test <test> of the release tree with cmake/no_threads preloaded. The
# sanitizer trees load their runtimes first and take no preloaded library.
function(tolmark_probe_no_threads test)
  if(TARGET tolmark_no_threads_probe)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:tolmark_no_threads_probe>")
  endif()
endfunction()

function(tolmark_library name)
  cmake_parse_arguments(ARG "TSAN_SKIP" "DIR;TEST_COST;TEST_SHARDS" "DEPS;INTERNAL_DEPS;TEST_DEPS;BUSY_TESTS" ${ARGN})
  if(ARG_DIR)
    set(dir ${ARG_DIR})
  else()
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(src_dir ${PROJECT_SOURCE_DIR}/${dir})
  if(IS_DIRECTORY ${src_dir}/internal)
    tolmark_public_root(root ${name} ${dir})
    tolmark_include_root(internal_root ${name}_internal ${dir}/internal)
  else()
    tolmark_include_root(root ${name} ${dir})
    set(internal_root "")
  endif()

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp ${src_dir}/*.c)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${src_dir}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testing/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(internal_root)
      target_include_directories(${name} PRIVATE ${internal_root})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_INTERNAL_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(internal_root OR ARG_INTERNAL_DEPS)
    add_library(${name}_internal INTERFACE)
    if(internal_root)
      target_include_directories(${name}_internal INTERFACE ${internal_root})
    endif()
    target_link_libraries(${name}_internal INTERFACE ${name} ${ARG_INTERNAL_DEPS})
    set(test_internal ${name}_internal)
  else()
    set(test_internal "")
  endif()
  if(TOLMARK_BUILD_TESTS AND tests AND NOT (TOLMARK_TSAN AND ARG_TSAN_SKIP))
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${test_internal} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    tolmark_test_target(${name}_tests)
    # BUSY_TESTS (paths under the folder): tests whose own loops dominate a
    # sanitizer run build at -O1 there, without the -O0 precompiled header.
    # The literal polygon tracer's tests took 106 s at -O0 under ASan and
    # 20 s at -O1, for 6 s more compiling.
    if(ARG_BUSY_TESTS AND TOLMARK_TEST_OPTIMIZE STREQUAL "-O0")
      list(TRANSFORM ARG_BUSY_TESTS PREPEND ${src_dir}/)
      set_source_files_properties(${ARG_BUSY_TESTS} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
    endif()
    if(ARG_TEST_SHARDS)
      math(EXPR last "${ARG_TEST_SHARDS} - 1")
      set(test_names "")
      foreach(i RANGE 0 ${last})
        add_test(NAME ${name}_tests_${i} COMMAND ${name}_tests)
        set_property(TEST ${name}_tests_${i} APPEND PROPERTY ENVIRONMENT
                     GTEST_TOTAL_SHARDS=${ARG_TEST_SHARDS} GTEST_SHARD_INDEX=${i})
        list(APPEND test_names ${name}_tests_${i})
      endforeach()
    else()
      add_test(NAME ${name}_tests COMMAND ${name}_tests)
      set(test_names ${name}_tests)
    endif()
    foreach(test ${test_names})
      if(ARG_TSAN_SKIP)
        tolmark_probe_no_threads(${test})
      endif()
      if(ARG_TEST_COST)
        if(ARG_TEST_SHARDS)
          math(EXPR cost "${ARG_TEST_COST} / ${ARG_TEST_SHARDS}")
        else()
          set(cost ${ARG_TEST_COST})
        endif()
        set_tests_properties(${test} PROPERTIES COST ${cost})
      endif()
    endforeach()
  endif()
endfunction()
