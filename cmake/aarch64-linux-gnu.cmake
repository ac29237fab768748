# Cross build for little-endian aarch64 Linux, tests under qemu-user.
set(FILECRC_CROSS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
