# Fails unless the top entry of CHANGELOG (Debian's form,
# "filecrc (VERSION) ...") names VERSION, the project's version that the
# tool, its manual page and the package take.
file(STRINGS ${CHANGELOG} top LIMIT_COUNT 1)
if(NOT top MATCHES "^filecrc \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not begin with an entry \"filecrc (VERSION) ...\": ${top}")
endif()
set(entry ${CMAKE_MATCH_1})
if(NOT entry STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}'s top entry is ${entry}, the project's version ${VERSION}")
endif()
message(STATUS "the changelog leads with ${VERSION}")
