# Installs the build into a scratch prefix, then builds and runs a small C consumer against the installed tree:
# once through find_package(OrvoLimiter CONFIG), once as C and once as C++ through pkg-config.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=... [-DSANITIZE_FLAGS=...] -P InstallTest.cmake
# A sanitized library needs its runtime loaded first, so the consumers are then built with SANITIZE_FLAGS too.
foreach(var BUILD_DIR WORK_DIR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(source ${CMAKE_CURRENT_LIST_DIR})
# A folder of this run's own (WORK_DIR.XXXXXX), so that runs of the suite at once do not share one; removed when
# everything passed, kept to look at otherwise.
execute_process(COMMAND mktemp -d "${WORK_DIR}.XXXXXX" OUTPUT_VARIABLE WORK_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mktemp -d failed")
endif()
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE headers ${prefix}/include/OrvoLimiter.h)
file(GLOB_RECURSE libraries ${prefix}/lib*/libOrvoLimiter.so)
file(GLOB_RECURSE configs ${prefix}/*/OrvoLimiterConfig.cmake)
file(GLOB_RECURSE pcfiles ${prefix}/*/pkgconfig/OrvoLimiter.pc)
foreach(list headers libraries configs pcfiles)
  list(LENGTH ${list} count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed ${list} file, found [${${list}}]")
  endif()
endforeach()
# Nothing of the tests' internal library may be installed.
file(GLOB_RECURSE internals ${prefix}/*OrvoLimiterInternal* ${prefix}/*OrvoLimiterObjects*)
if(internals)
  message(FATAL_ERROR "internal targets installed: ${internals}")
endif()

# The CMake package.
run("configure the CMake consumer" ${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/cmake-consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
file(STRINGS ${WORK_DIR}/cmake-consumer/CMakeCache.txt found_dir REGEX "^OrvoLimiter_DIR:")
if(NOT found_dir MATCHES "=${prefix}/")
  message(FATAL_ERROR "the consumer found another OrvoLimiter package: ${found_dir}")
endif()
run("build the CMake consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run("run the CMake consumer" ${WORK_DIR}/cmake-consumer/consumer)
message(STATUS "${last_output}")

# pkg-config, as C99 and as C++17.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
get_filename_component(pcdir ${pcfiles} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs OrvoLimiter)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags} ${SANITIZE_FLAGS}")
run("pkg-config libdir" ${PKG_CONFIG} --variable=libdir OrvoLimiter)
string(STRIP "${last_output}" libdir)
file(REAL_PATH ${libdir} libdir)
file(REAL_PATH ${prefix} real_prefix)
if(NOT libdir MATCHES "^${real_prefix}/" OR NOT EXISTS ${libdir}/libOrvoLimiter.so)
  message(FATAL_ERROR "pkg-config's libdir ${libdir} is not the installed one under ${real_prefix}")
endif()
run("build the pkg-config consumer (C)" ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror
    ${source}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/pc-consumer-c)
run("run the pkg-config consumer (C)" ${WORK_DIR}/pc-consumer-c)
run("build the pkg-config consumer (C++)" ${CXX_COMPILER} -std=c++17 -x c++ -Wall -Wextra -Wpedantic -Werror
    ${source}/consumer.c -x none ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/pc-consumer-cxx)
run("run the pkg-config consumer (C++)" ${WORK_DIR}/pc-consumer-cxx)
file(REMOVE_RECURSE ${WORK_DIR})
