# IBM Z Linux, big-endian (Debian: g++-s390x-linux-gnu, qemu-user): the host's little-endian 16- and 24-bit
# samples meet a byte order unlike the machine's.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ORVO_CROSS_TRIPLE s390x-linux-gnu)
set(ORVO_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
