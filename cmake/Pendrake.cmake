# pendrake_library(NAME folder DEPS ...): a static library from every .cpp under
# the folder, with the repository root on the include path.
function(pendrake_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${name} STATIC ${srcs} ${hdrs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# pendrake_test(NAME folder DEPS ...): one GoogleTest program per tests/ subfolder,
# built from every *_test.cpp in it; each test is registered with CTest.
include(GoogleTest)
function(pendrake_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock pendrake_testsupport)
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
