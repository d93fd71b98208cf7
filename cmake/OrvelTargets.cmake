# Helpers that keep every module, test suite, benchmark and fuzz target alike.

# Adds every immediate subfolder of DIR that has a CMakeLists.txt.
function(orvel_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child STREQUAL "Platform" AND dir STREQUAL "Sources")
      continue()
    endif()
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/${child} AND EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 at -O2 and above reports overlapping copies, oversized copies and
  # out-of-bounds reads inside libstdc++'s own string code (operator+ and
  # moves of std::string inlined into ours) that cannot happen (GCC bugs
  # 105329 and 105651, fixed in 13); the warnings stay on for every other
  # compiler.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
  endif()
  if(ORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# An executable that hashes every byte of itself when it starts (the trusted
# core daemon proves its build identity so, before it opens any store): in a
# release build its symbol table, which nothing reads at run time and which is
# about a fifth of the file, moves to "<executable>.symbols" beside it. The
# executable names that file and its checksum (.gnu_debuglink), so debuggers
# and profilers load it from beside the executable.
function(orvel_self_hashing_executable target)
  if(CMAKE_OBJCOPY AND CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.symbols
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.symbols
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# A module of many files compiles with a precompiled header: the standard
# library headers below, which most of its files include, and whatever heavier
# headers (Qt) the module names with PRECOMPILE. Loading a precompiled header
# costs every file of the module, so it holds only what most files include:
# nlohmann/json.hpp, which under half of each module's files include, made
# the others slower by more than it saved the rest.
option(ORVEL_MODULE_PCH "Give modules of many files a precompiled header" ON)
set(ORVEL_MODULE_PCH_MIN_SOURCES 32 CACHE STRING "Source files from which a module gets a precompiled header")
set(ORVEL_MODULE_PCH_HEADERS
  <algorithm> <array> <cstddef> <cstdint> <exception> <functional> <map> <memory>
  <optional> <stdexcept> <string> <string_view> <tuple> <utility> <vector>)

# A module's files are compiled in unity batches too, as the test files are
# (below): names at namespace scope in a source file, anonymous namespaces
# included, must be unique across its module. A file that cannot share a
# translation unit (one that defines a macro before its includes) sets
# SKIP_UNITY_BUILD_INCLUSION in the module's CMakeLists.txt, with a comment
# saying why, before its orvel_module call.
# Batches of sixteen rather than eight took a fifth less time to compile the
# trusted core's service module, whose files share most of their headers.
option(ORVEL_MODULE_UNITY_BUILD "Compile modules in unity batches" ON)
set(ORVEL_MODULE_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity translation unit")

# orvel_module(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...]
#              [EXCLUDE_DIRS <subfolders>...] [PRECOMPILE <headers>...] [NO_UNITY])
# A static library of every .cpp below the calling folder, except those below
# the named subfolders (which build targets of their own). Includes are rooted
# at Sources/, so a header is included as "<Module>/<File>.hpp". PRECOMPILE
# adds headers, as <name>, to the module's precompiled header. NO_UNITY
# compiles every file of the module on its own.
function(orvel_module target)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;PRIVATE_DEPS;EXCLUDE_DIRS;PRECOMPILE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    # Header-only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  orvel_warnings(${target})
  list(LENGTH sources source_count)
  if(ORVEL_MODULE_PCH AND source_count GREATER_EQUAL ORVEL_MODULE_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${ORVEL_MODULE_PCH_HEADERS} ${ARG_PRECOMPILE})
  endif()
  if(ORVEL_MODULE_UNITY_BUILD AND NOT ARG_NO_UNITY AND source_count GREATER_EQUAL 2)
    orvel_unity(${target} ${PROJECT_SOURCE_DIR}/Sources ${ORVEL_MODULE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Test files are compiled in unity batches: several files to one translation
# unit, so the GoogleTest, JSON and standard library templates they share are
# generated once per batch instead of once per file. Names at namespace scope in
# a test file must therefore be unique across its suite. A file that cannot
# share a translation unit (one that defines main, or a macro the next file
# would see) is left out by setting SKIP_UNITY_BUILD_INCLUSION on it, with a
# comment saying why, in the suite's CMakeLists.txt before its orvel_test call.
# The project headers a suite's files include (its fixtures, the stores they
# drive) still took about a third of a batch of eight; batches of sixteen
# halve that share, which on two cores is about five minutes of a cold build.
set(ORVEL_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Test files per unity translation unit")
option(ORVEL_TEST_UNITY_BUILD "Compile test suites in unity batches" ON)

# Cuts TARGET's .cpp files into batches of BATCH_SIZE. Each batch is a
# generated file of #include lines rooted at ROOT (Sources/ or Tests/), not of
# absolute paths as CMake's own unity build writes them, so a batch and
# everything it includes is the same text in every checkout and ccache hits
# across clones.
function(orvel_unity target root batch_size)
  get_target_property(sources ${target} SOURCES)
  set(batch "")
  set(count 0)
  set(batches "")
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT source MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    file(RELATIVE_PATH relative ${root} ${source})
    string(APPEND batch "#include \"${relative}\"\n")
    # Still listed with the target (for editors), compiled through its batch.
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      list(APPEND batches "${batch}")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(APPEND batches "${batch}")
  endif()
  set(index 0)
  foreach(batch IN LISTS batches)
    set(unity ${CMAKE_CURRENT_BINARY_DIR}/${target}Unity/Batch${index}.cpp)
    # Rewritten only when its list changes, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${unity} CONTENT "// Generated: unity batch ${index} of ${target}.\n${batch}")
    target_sources(${target} PRIVATE ${unity})
    # GCC takes every included .cpp for a header and warns when a class there
    # has a member of a type from that file's anonymous namespace; compiled
    # alone, the same file is the main file and nothing is reported.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${unity} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

function(orvel_test_unity target)
  orvel_unity(${target} ${PROJECT_SOURCE_DIR}/Tests ${ORVEL_TEST_UNITY_BATCH_SIZE})
endfunction()

# The compile options of every test target, and of the target that builds
# their precompiled header (whose options they must match). UBSan's null and
# alignment checks on every pointer access took a third of the compile time
# of the test files; there the accesses are left to AddressSanitizer (a null
# one is its SEGV report). The product libraries' own files keep every check
# (inline code of their headers compiled into a test file goes without). They
# also keep AddressSanitizer's poisoning of each local variable at the end of
# its scope (use after scope), which took another tenth of the test files'
# compile time; in the test files overflows and uses after free are still
# found. Every test file is compiled position-independent and with -pthread,
# as the suites on Qt and the threads library must be, so that one
# precompiled header serves them all.
function(orvel_test_compile_options target)
  target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment -fPIC -pthread)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    target_compile_options(${target} PRIVATE -fno-sanitize-address-use-after-scope)
  endif()
endfunction()

# GoogleTest, JSON and the standard library, precompiled once for every test
# target of several files: each suite compiling its own copy took about a
# tenth of a cold build.
function(orvel_test_precompiled_header)
  if(TARGET OrvelTestPrecompiledHeader)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/OrvelTestPrecompiledHeader.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated: the target that builds the test suites' precompiled header.\n")
  add_library(OrvelTestPrecompiledHeader OBJECT ${source})
  target_link_libraries(OrvelTestPrecompiledHeader PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  orvel_warnings(OrvelTestPrecompiledHeader)
  orvel_test_compile_options(OrvelTestPrecompiledHeader)
  target_precompile_headers(OrvelTestPrecompiledHeader PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view> <thread>
    <utility> <vector>)
endfunction()

function(orvel_test_build_options target)
  if(ORVEL_TEST_UNITY_BUILD)
    orvel_test_unity(${target})
  endif()
  orvel_test_compile_options(${target})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count GREATER_EQUAL 4)
    orvel_test_precompiled_header()
    target_precompile_headers(${target} REUSE_FROM OrvelTestPrecompiledHeader)
  endif()
endfunction()

# Each test executable runs as ORVEL_TEST_SHARDS CTest tests, each one
# GoogleTest shard of the executable in a single process. Registering every
# test case as its own CTest test started the sanitised executable once per
# case, and that start (about 1.7 s for the largest) came to dominate the run
# on two cores. ORVEL_TEST_PER_CASE brings back one CTest test per case, for
# picking out single cases by name with ctest -R.
set(ORVEL_TEST_SHARDS 8 CACHE STRING "GoogleTest shards, each one CTest test, per test executable")
option(ORVEL_TEST_PER_CASE "Register every test case as its own CTest test" OFF)

# orvel_test(<target> DEPS <libraries>... [SOURCES <files>...] [LABELS <labels>...]
#            [SINGLE] [TIMEOUT <seconds>])
# One GoogleTest executable of every .cpp below the calling folder, or of the
# listed files only (a suite that several branches extend lists its files one
# per line, so each branch adds its own line). LABELS go on its CTest tests:
# "ui" marks the suites of widgets, which scripts/test runs a second time on
# an X server (xvfb-run) after the offscreen run. SINGLE registers the
# executable as one CTest test named <target>, every case in one process in
# the executable's order, never sharded nor split per case: for a suite whose
# cases run one after the other over a system the executable starts once
# (the end-to-end suite). TIMEOUT (seconds) goes on its CTest tests and takes
# precedence over ctest's --timeout.
function(orvel_test target)
  cmake_parse_arguments(ARG "SINGLE" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  orvel_warnings(${target})
  orvel_test_build_options(${target})
  # Leaks of the libraries below Qt (D-Bus, fontconfig) are not reported.
  set(environment "ORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/Tests/lsan-qt.supp:print_suppressions=0")
  set(properties "")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SINGLE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${environment}" ${properties})
    return()
  endif()
  if(ORVEL_TEST_PER_CASE)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${target}."
      PROPERTIES ENVIRONMENT "${environment}" ${properties})
    return()
  endif()
  math(EXPR last "${ORVEL_TEST_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${target}.shard${index} COMMAND ${target})
    set_tests_properties(${target}.shard${index} PROPERTIES ENVIRONMENT
      "${environment};GTEST_TOTAL_SHARDS=${ORVEL_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    if(properties)
      set_tests_properties(${target}.shard${index} PROPERTIES ${properties})
    endif()
  endforeach()
endfunction()
