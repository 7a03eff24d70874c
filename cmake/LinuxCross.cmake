# Shared part of the cross toolchain files for Linux targets (cmake/<triple>.cmake): Debian's cross compilers
# (g++-<triple>) build the library and its tests, and qemu-user runs the test programs, with the target's
# libraries from Debian's cross sysroot (/usr/<triple>). Each toolchain file sets CMAKE_SYSTEM_PROCESSOR,
# ORVO_CROSS_TRIPLE and ORVO_CROSS_QEMU, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ORVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVO_CROSS_TRIPLE}-g++)

set(ORVO_CROSS_SYSROOT /usr/${ORVO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ORVO_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest (and test discovery) run every test program through this; -L points the emulator's dynamic loader at
# the cross sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_CROSS_QEMU} -L ${ORVO_CROSS_SYSROOT})
