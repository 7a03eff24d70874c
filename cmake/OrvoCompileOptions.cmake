# Options every target of the project is built with.
#
# Results are specified to the bit, so no compiler may fuse a multiply and an add (GCC does so by default outside
# ISO mode, and -march=native brings FMA), reorder float arithmetic, or keep intermediates in x87 registers.
# These flags apply to the tests' reference code as much as to the library.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i[3-6]86")
    add_compile_options(-msse2 -mfpmath=sse)
  endif()
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(ORVO_WERROR)
    add_compile_options(-Werror)
  endif()
  if(ORVO_NATIVE)
    add_compile_options(-march=native)
  endif()
elseif(MSVC)
  add_compile_options(/fp:precise /W4)
  if(ORVO_WERROR)
    add_compile_options(/WX)
  endif()
endif()
