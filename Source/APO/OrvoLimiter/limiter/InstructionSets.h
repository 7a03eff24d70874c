// Which instruction sets this build can compile variants for. The variants themselves are chosen once per
// instance (transport/TransportTable.cpp); nothing on the audio path asks the processor.
#ifndef ORVO_INSTRUCTION_SETS_H
#define ORVO_INSTRUCTION_SETS_H

// SSE2 is part of every x86-64 processor; 32-bit x86 builds must ask for it anyway (x87 arithmetic cannot give
// the specified bits), so a build that compiles at all has it.
#if defined(__SSE2__) || defined(_M_X64)
#define ORVO_HAVE_SSE2 1
#else
#define ORVO_HAVE_SSE2 0
#endif

// SSSE3 is not part of the x86-64 baseline: its variants are compiled with a function attribute and chosen only
// where the processor reports it (GCC and Clang).
#if ORVO_HAVE_SSE2 && defined(__GNUC__)
#define ORVO_HAVE_SSSE3 1
#else
#define ORVO_HAVE_SSSE3 0
#endif

// Advanced SIMD is part of every AArch64 processor, and there it keeps subnormals (AArch32's NEON flushes them
// to zero, which cannot give the specified bits). The transport's NEON readers reinterpret little-endian bytes.
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ORVO_HAVE_NEON 1
#else
#define ORVO_HAVE_NEON 0
#endif

#endif
