# 64-bit little-endian POWER Linux (Debian: g++-powerpc64le-linux-gnu, qemu-user): the plain C++ path.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(ORVO_CROSS_TRIPLE powerpc64le-linux-gnu)
set(ORVO_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
