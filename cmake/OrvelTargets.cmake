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
  if(ORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# orvel_module(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
# A static library of every .cpp below the calling folder. Includes are rooted
# at Sources/, so a header is included as "<Module>/<File>.hpp".
function(orvel_module target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
endfunction()

# Suites of several files share one precompiled header of GoogleTest, JSON and
# the standard library.
function(orvel_test_build_options target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp>
      <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
      <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view> <thread>
      <utility> <vector>)
  endif()
endfunction()

# orvel_test(<target> DEPS <libraries>...)
# One GoogleTest executable of every .cpp below the calling folder.
function(orvel_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  orvel_warnings(${target})
  orvel_test_build_options(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${target}."
    PROPERTIES ENVIRONMENT "ORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
