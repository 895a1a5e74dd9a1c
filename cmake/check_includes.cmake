# cmake -DDIR=<folder> -DFOLDER=<name> -P check_includes.cmake: fails when a
# source or header below DIR includes a header from the repository's FOLDER/.
file(GLOB_RECURSE files ${DIR}/*.h ${DIR}/*.cpp)
foreach(f ${files})
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${FOLDER}/")
  if(hits)
    message(FATAL_ERROR "${f} includes from ${FOLDER}/: ${hits}")
  endif()
endforeach()
