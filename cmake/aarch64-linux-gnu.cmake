# 64-bit ARM Linux (Debian: g++-aarch64-linux-gnu, qemu-user). GCC fuses multiply-adds by default on AArch64;
# cmake/OrvoCompileOptions.cmake turns that off for every target with -ffp-contract=off.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVO_CROSS_TRIPLE aarch64-linux-gnu)
set(ORVO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
