# Fails unless the tool at TOOL loads the C library and nothing else: no C++
# runtime, no libm, no libgcc_s, which would cost every start.
execute_process(COMMAND ${READELF} -d ${TOOL} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${TOOL}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
list(LENGTH needed count)
message(STATUS "${needed}")
if(NOT count EQUAL 1 OR NOT needed MATCHES "libc\\.so")
  message(FATAL_ERROR "the tool needs more than the C library: ${needed}")
endif()
