# Cross build for 64-bit ARM Linux (Debian arm64), run under qemu-user.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
#
# Needs g++-aarch64-linux-gnu and qemu-user. Programs built here run on
# this machine through qemu-aarch64, which ctest and gtest discovery use by
# themselves (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IPCM_CROSS_TRIPLE aarch64-linux-gnu)
set(IPCM_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
