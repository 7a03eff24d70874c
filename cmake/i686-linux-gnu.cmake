# 32-bit x86 Linux (Debian: g++-i686-linux-gnu, qemu-user). x87 arithmetic keeps intermediates in 80 bits and
# cannot give the specified float results, so the float arithmetic runs in SSE2 registers; the project refuses
# a 32-bit x86 build without these flags (cmake/OrvoCompileOptions.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORVO_CROSS_TRIPLE i686-linux-gnu)
set(ORVO_CROSS_QEMU qemu-i386)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
