# Precompiled headers of the heavy common headers (the standard library, JSON, Qt, GoogleTest).
# Targets of one group share a single precompiled header (REUSE_FROM) where their compile flags
# match: Qt adds -fPIC and its own definitions, so its users form groups of their own. Off by
# default: with GCC 12 and full debug info each header is 100-200 MB, and loading it costs a file
# about as much system time as the parse it saves (see the README's developer notes).
option(PENDRAKE_PCH "Precompile the heavy common headers" OFF)
set(PENDRAKE_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem>
    <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    ${PROJECT_SOURCE_DIR}/platform/foundation/json.h)
set(PENDRAKE_PCH_HEADERS_core ${PENDRAKE_PCH_STD})
set(PENDRAKE_PCH_HEADERS_qt ${PENDRAKE_PCH_STD} <QApplication> <QFont> <QImage> <QPainter> <QString> <QWidget>)
set(PENDRAKE_PCH_HEADERS_qtuser ${PENDRAKE_PCH_STD})
set(PENDRAKE_PCH_HEADERS_tests ${PENDRAKE_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)
set(PENDRAKE_PCH_HEADERS_qttests ${PENDRAKE_PCH_HEADERS_tests})
set(PENDRAKE_PCH_HEADERS_bench ${PENDRAKE_PCH_STD} <benchmark/benchmark.h>)
# Libraries and tests on further Qt modules have flags of their own.
set(PENDRAKE_PCH_HEADERS_text ${PENDRAKE_PCH_HEADERS_qt})
set(PENDRAKE_PCH_HEADERS_media ${PENDRAKE_PCH_HEADERS_qt})
set(PENDRAKE_PCH_HEADERS_video ${PENDRAKE_PCH_HEADERS_qt})
set(PENDRAKE_PCH_HEADERS_texttests ${PENDRAKE_PCH_HEADERS_tests})
set(PENDRAKE_PCH_HEADERS_mediatests ${PENDRAKE_PCH_HEADERS_tests})
set(PENDRAKE_PCH_HEADERS_videotests ${PENDRAKE_PCH_HEADERS_tests})
set(PENDRAKE_PCH_HEADERS_apptests ${PENDRAKE_PCH_HEADERS_tests})
# The screen libraries above the app.
foreach(group screenparts peopleui chatui contentui chatkit engineui)
  set(PENDRAKE_PCH_HEADERS_${group} ${PENDRAKE_PCH_STD})
  set(PENDRAKE_PCH_HEADERS_${group}tests ${PENDRAKE_PCH_HEADERS_tests})
endforeach()

# Unity builds: each library and test program compiles its sources in batches, one compiler run
# per batch, so the heavy common headers are parsed once per batch instead of once per file (about
# 60 % less CPU time for a batch of 8). The batches are files of the build folder that include the
# sources by their path below the checkout, so ccache still shares them between checkouts. Files in
# one batch share their file-local names (unnamed namespaces, `static`, namespace-scope
# `const`/`constexpr`): cmake/check_unity_names.py leaves a file whose file-local names repeat
# another file's out of the batches when the project is configured, and fails the build, naming both
# files and the fix, when an edit since then made two batched files share one (see the README).
option(PENDRAKE_UNITY "Compile the sources of each library and test program in batches" ON)
set(PENDRAKE_UNITY_BATCH 12 CACHE STRING "Sources per unity batch")
# Targets to compile file by file (none by default).
set(_pendrake_old_skip "pd_chat_ui;pd_content_ui;pd_chat_kit;pd_chat_engine_ui;chat_ui_tests;content_ui_tests;chat_kit_tests;chat_engine_ui_tests")
if("${PENDRAKE_UNITY_SKIP}" STREQUAL _pendrake_old_skip)
  unset(PENDRAKE_UNITY_SKIP CACHE)  # the earlier default: the screen libraries batch now
endif()
set(PENDRAKE_UNITY_SKIP "" CACHE STRING "Targets left out of unity builds")
if(PENDRAKE_UNITY)
  find_package(Python3 COMPONENTS Interpreter)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/check_unity_names.py)
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "Python 3 not found: unity builds are off")
    set(PENDRAKE_UNITY OFF)
  endif()
endif()

# pendrake_unity(target): batches the target's sources once its folder's CMakeLists.txt has run,
# so that sources added and per-file flags set after the target's creation are seen.
function(pendrake_unity target)
  if(PENDRAKE_UNITY AND NOT target IN_LIST PENDRAKE_UNITY_SKIP)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _pendrake_unity [[${target}]])")
  endif()
endfunction()

function(_pendrake_unity target)
  get_target_property(all ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(srcs "")
  foreach(src ${all})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${target_dir})
    # Files with flags of their own, and files outside the checkout, compile on their own.
    get_source_file_property(own_options ${src} COMPILE_OPTIONS)
    get_source_file_property(own_definitions ${src} COMPILE_DEFINITIONS)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(own_options OR own_definitions OR skip OR rel MATCHES "^\\.\\.")
      continue()
    endif()
    list(APPEND srcs ${src})
  endforeach()
  list(SORT srcs)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_unity_names.py --leave-out ${srcs}
                  OUTPUT_VARIABLE left_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/check_unity_names.py failed for ${target}")
  endif()
  if(left_out)
    list(REMOVE_ITEM srcs ${left_out})
    string(REPLACE "${PROJECT_SOURCE_DIR}/" "" shown "${left_out}")
    message(STATUS "${target}: compiled on their own (their file-local names repeat another file's): ${shown}")
  endif()
  list(LENGTH srcs count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batches "")
  set(index 0)
  set(position 0)
  set(content "")
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR position "${position} + 1")
    math(EXPR full "${position} % ${PENDRAKE_UNITY_BATCH}")
    if(full EQUAL 0 OR position EQUAL count)
      set(out ${dir}/batch_${index}.cpp)
      # Rewritten only when its list changes, so unchanged batches are not rebuilt.
      file(CONFIGURE OUTPUT ${out} CONTENT "// Generated by cmake/Pendrake.cmake: one unity batch of ${target}.\n${content}")
      list(APPEND batches ${out})
      math(EXPR index "${index} + 1")
      set(content "")
    endif()
  endforeach()
  set_source_files_properties(${srcs} PROPERTIES HEADER_FILE_ONLY ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a class defined in an included .cpp for one defined in a header, and warns about its
    # fields of file-local types, which are as sound in a batch as in the file alone.
    set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  target_sources(${target} PRIVATE ${batches})
  # The names are checked again on every build that changed a batched file.
  set(stamp ${dir}/names.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_unity_names.py ${target} ${srcs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_unity_names.py ${srcs}
    COMMENT "Checking the file-local names of ${target}'s unity batches" VERBATIM)
  add_custom_target(${target}_unity_names DEPENDS ${stamp})
  add_dependencies(${target} ${target}_unity_names)
endfunction()

# pendrake_precompile(target group): the first target of a group builds the group's
# precompiled header, the others reuse it.
function(pendrake_precompile target group)
  if(NOT PENDRAKE_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY PENDRAKE_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${PENDRAKE_PCH_HEADERS_${group}})
    set_property(GLOBAL PROPERTY PENDRAKE_PCH_OWNER_${group} ${target})
  endif()
endfunction()

# Libraries build with line tables (-g1) instead of full debug info: backtraces, profiles and
# sanitizer reports keep their functions, files and lines, and an -O2 file compiles about a fifth
# faster. -DPENDRAKE_FULL_DEBUG_INFO=ON brings back variables and types for a debugger; Debug builds
# always have them.
option(PENDRAKE_FULL_DEBUG_INFO "Full debug info (-g) for the libraries in RelWithDebInfo builds" OFF)
set(PENDRAKE_LIBRARY_COMPILE_OPTIONS "")
if(NOT PENDRAKE_FULL_DEBUG_INFO)
  set(PENDRAKE_LIBRARY_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# pendrake_library(NAME folder DEPS ... [PCH group] [FLAT]): a static library from every .cpp under
# the folder (FLAT: in the folder itself, its subfolders being libraries of their own), with the
# repository root on the include path.
function(pendrake_library name)
  cmake_parse_arguments(ARG "FLAT" "PCH" "DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH core)
  endif()
  set(glob GLOB_RECURSE)
  if(ARG_FLAT)
    set(glob GLOB)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(${glob} hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${name} STATIC ${srcs} ${hdrs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${PENDRAKE_LIBRARY_COMPILE_OPTIONS})
    pendrake_precompile(${name} ${ARG_PCH})
    pendrake_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test programs are glue around the libraries: optimised lightly and with line tables only, which is
# enough for backtraces and sanitizer reports and takes far less compile time than -O2 -g.
set(PENDRAKE_TEST_COMPILE_OPTIONS -O1 -g1)

# pendrake_test(NAME folder DEPS ... [PCH group]): one GoogleTest program per tests/ subfolder,
# built from every *_test.cpp in it; each test is registered with CTest.
include(GoogleTest)
function(pendrake_test name dir)
  cmake_parse_arguments(ARG "" "PCH" "DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock pendrake_testsupport)
  target_compile_options(${name} PRIVATE ${PENDRAKE_TEST_COMPILE_OPTIONS})
  pendrake_precompile(${name} ${ARG_PCH})
  pendrake_unity(${name})
  # The shared test main sets the test environment (offscreen Qt, test mode).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# pendrake_forbid_dependency(TARGET FORBIDDEN FOLDER): TARGET must neither link
# FORBIDDEN (directly or through its dependencies; checked when the project is
# configured) nor include a header from FOLDER (checked on every build of TARGET).
function(pendrake_forbid_dependency target forbidden folder)
  # Deferred until every target exists; EVAL fixes the arguments' values now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _pendrake_check_links [[${target}]] [[${forbidden}]])")
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(check ${target}_includes_no_${folder})
  add_custom_target(${check}
    COMMAND ${CMAKE_COMMAND} -DDIR=${src_dir} -DFOLDER=${folder} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking that ${target} includes nothing from ${folder}/" VERBATIM)
  add_dependencies(${target} ${check})
endfunction()

function(_pendrake_check_links target forbidden)
  set(queue ${target})
  set(seen "")
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL forbidden)
      message(FATAL_ERROR "${target} must not link ${forbidden}")
    endif()
    get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
    if(libs)
      foreach(lib ${libs})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        list(APPEND queue ${lib})
      endforeach()
    endif()
  endwhile()
endfunction()
