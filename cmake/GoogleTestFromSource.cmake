# Debian's libgtest-dev holds libraries for the build machine only; a cross build (Windows, the qemu targets)
# compiles GoogleTest for its target from the sources that Debian's googletest package installs. Provides
# GTest::gtest and GTest::gtest_main.
set(ORVO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for cross-compiled tests")
if(NOT EXISTS ${ORVO_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ORVO_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ORVO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Third-party code: keep the project's own warning flags (and -Werror) from failing its build.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
