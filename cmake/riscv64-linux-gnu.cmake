# 64-bit RISC-V Linux (Debian: g++-riscv64-linux-gnu, qemu-user): no SIMD path, the plain C++ one.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(ORVO_CROSS_TRIPLE riscv64-linux-gnu)
set(ORVO_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
