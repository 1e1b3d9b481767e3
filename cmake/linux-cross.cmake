# Settings shared by the cross toolchain files. The including file sets
# CMAKE_SYSTEM_PROCESSOR, IPCM_CROSS_TRIPLE (Debian's compiler prefix) and
# IPCM_CROSS_QEMU (the qemu-user program that runs the target's binaries).
set(CMAKE_SYSTEM_NAME Linux)

set(IPCM_CROSS_SYSROOT /usr/${IPCM_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${IPCM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IPCM_CROSS_TRIPLE}-g++)

# Appended to: a project consuming an install tree adds that tree as a root.
list(APPEND CMAKE_FIND_ROOT_PATH ${IPCM_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${IPCM_CROSS_QEMU};-L;${IPCM_CROSS_SYSROOT}")
