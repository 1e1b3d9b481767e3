# Cross build for 64-bit ARM Linux (Debian arm64), run under qemu-user.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
#
# Needs g++-aarch64-linux-gnu and qemu-user. Programs built here run on
# this machine through qemu-aarch64, which ctest and gtest discovery use by
# themselves (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(IPCM_CROSS_TRIPLE aarch64-linux-gnu)
set(IPCM_CROSS_SYSROOT /usr/${IPCM_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${IPCM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IPCM_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${IPCM_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64;-L;${IPCM_CROSS_SYSROOT}")
