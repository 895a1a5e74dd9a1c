# Runs a benchmark program briefly with a temporary folder of its own and fails when the program does not
# exit with 0 or leaves one of its "pendrake-bench-" folders there.
#   cmake -DPROGRAM=<program> -DWORK=<folder> [-DFILTER=<regex>] -P ends_cleanly.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK} PENDRAKE_LOG=off QT_QPA_PLATFORM=offscreen
          "${PROGRAM}" "--benchmark_filter=${FILTER}"
  RESULT_VARIABLE result OUTPUT_QUIET)
# Qt may make its runtime folder there too; only the program's own folders count.
file(GLOB left "${WORK}/pendrake-bench-*")
file(REMOVE_RECURSE "${WORK}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} left behind: ${left}")
endif()
