# Cross build for 32-bit ARM Linux (Debian armhf), run under qemu-user.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#
# Needs g++-arm-linux-gnueabihf and qemu-user. Programs built here run on
# this machine through qemu-arm, which ctest and gtest discovery use by
# themselves (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IPCM_CROSS_TRIPLE arm-linux-gnueabihf)
set(IPCM_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# 64-bit file offsets (the window lies above 2 GiB in /dev/mem) and 64-bit
# time, also for the compiler checks CMake runs before the project's own
# definitions apply.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
