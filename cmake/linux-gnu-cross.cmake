# Cross build for Linux on FILECRC_CROSS_ARCH with Debian's
# g++-<arch>-linux-gnu; the tests run under qemu-user (Debian's qemu-user).
# Included by the per-architecture toolchain files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${FILECRC_CROSS_ARCH})
set(CMAKE_C_COMPILER ${FILECRC_CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${FILECRC_CROSS_ARCH}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${FILECRC_CROSS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${FILECRC_CROSS_ARCH} -L /usr/${FILECRC_CROSS_ARCH}-linux-gnu)
