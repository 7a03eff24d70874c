# Options every target of the project is built with.
#
# Results are specified to the bit, so no compiler may fuse a multiply and an add (GCC does so by default outside
# ISO mode, and -march=native brings FMA), reorder float arithmetic, or keep intermediates in x87 registers.
# These flags apply to the tests' reference code as much as to the library.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(ORVO_WERROR)
    add_compile_options(-Werror)
  endif()
  if(ORVO_NATIVE)
    add_compile_options(-march=native)
  endif()
endif()

# 32-bit x86 compilers default to x87 arithmetic, whose 80-bit intermediates and double rounding cannot give the
# specified float results. Such a build is refused rather than quietly producing other bits: the compiler flags
# must select SSE2 arithmetic (cmake/i686-linux-gnu.cmake does).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "i[3-6]86|x86|X86|x86_64|AMD64|amd64" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([[
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error x87 arithmetic
#endif
#if defined(_M_IX86) && (!defined(_M_IX86_FP) || _M_IX86_FP < 2)
#error x87 arithmetic
#endif
int main() { return 0; }
]] ORVO_X86_SSE2_MATH)
  if(NOT ORVO_X86_SSE2_MATH)
    message(FATAL_ERROR "32-bit x86 build without SSE2 floating-point arithmetic: x87 arithmetic cannot give "
      "OrvoLimiter's bit-exact results. Add -msse2 -mfpmath=sse to CMAKE_C_FLAGS and CMAKE_CXX_FLAGS (GCC, Clang) "
      "or /arch:SSE2 (MSVC), or configure with the i686 preset (cmake/i686-linux-gnu.cmake).")
  endif()
endif()

if(MSVC)
  add_compile_options(/fp:precise /W4)
  if(ORVO_WERROR)
    add_compile_options(/WX)
  endif()
endif()

# Sanitizer builds (the asan preset): AddressSanitizer and UndefinedBehaviorSanitizer on every target, stopping at
# the first report so that CTest sees a failure. Float-to-integer overflow is not part of "undefined" everywhere;
# it is added where the compiler knows it.
if(ORVO_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXCompilerFlag)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=float-cast-overflow)
  check_cxx_compiler_flag(-fsanitize=float-cast-overflow ORVO_HAS_FLOAT_CAST_SANITIZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(ORVO_SANITIZERS address,undefined)
  if(ORVO_HAS_FLOAT_CAST_SANITIZER)
    string(APPEND ORVO_SANITIZERS ,float-cast-overflow)
  endif()
  add_compile_options(-fsanitize=${ORVO_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORVO_SANITIZERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees the sanitizers' checks and reports uninitialized values in the standard library
    # (std::regex, std::function) that are not; the ordinary builds keep the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# Race-detector builds (the tsan preset): ThreadSanitizer on every target; TSAN_OPTIONS=halt_on_error=1 makes the
# first report fail the test that made it. It cannot be combined with AddressSanitizer.
if(ORVO_SANITIZE_THREAD AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  if(ORVO_SANITIZE)
    message(FATAL_ERROR "ORVO_SANITIZE_THREAD and ORVO_SANITIZE exclude each other: configure one of them")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds (clang only): coverage instrumentation for libFuzzer plus the sanitizers on every target; the fuzz
# targets themselves link the fuzzer's main.
if(ORVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVO_FUZZ needs clang (libFuzzer): configure with the fuzz preset or CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
