# Cross build for big-endian s390x Linux, tests under qemu-user.
set(FILECRC_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
