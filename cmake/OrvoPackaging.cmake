# The Debian package, made by CPack from the install rules: `cmake --preset deb && cmake --build --preset deb &&
# cpack --preset deb` writes build/deb/orvolimiter_<version>_<arch>.deb. The deb preset installs into /usr with
# Debian's multiarch library folder, the LV2 bundle in /usr/lib/lv2 and no run path in orvolimit (the library is
# in a folder the loader searches).
#
# One package holds everything, as a user of the tool or the plugin wants it; Debian's own archive would split
# it into libOrvoLimiter1, a -dev package and the tools. The project states no licence, so the package has no
# copyright file. Tests/package/CheckDebPackage.sh runs lintian with exactly these departures allowed.
option(ORVO_DEBIAN_PACKAGE "Install the files a Debian package carries (changelog.gz in the doc folder)" OFF)

set(CPACK_PACKAGE_NAME orvolimiter)
set(CPACK_PACKAGE_VENDOR "OrvoLimiter developers")
set(CPACK_PACKAGE_CONTACT "OrvoLimiter developers <orvolimiter@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo lookahead peak limiter: library, command-line tool, LV2 plugin")
set(CPACK_PACKAGE_DESCRIPTION "A stereo lookahead peak limiter with bit-exact results on every platform.
This package holds the shared library libOrvoLimiter with its C header,
CMake and pkg-config files, the command-line tool orvolimit with its manual
page and bash completion, and the LV2 plugin orvolimiter.lv2.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the binaries' own needs (libc, libstdc++, libsndfile), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The shlibs entry for libOrvoLimiter.so.1 and the ldconfig trigger Debian asks for. (CPack also writes
# maintainer scripts that call ldconfig; it has no switch to leave them out, and they do no harm.)
set(ORVO_DEB_CONTROL ${PROJECT_BINARY_DIR}/deb-control)
file(WRITE ${ORVO_DEB_CONTROL}/shlibs
  "libOrvoLimiter ${PROJECT_VERSION_MAJOR} orvolimiter (>= ${PROJECT_VERSION})\n")
file(WRITE ${ORVO_DEB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORVO_DEB_CONTROL}/shlibs ${ORVO_DEB_CONTROL}/triggers)

if(ORVO_DEBIAN_PACKAGE)
  find_program(ORVO_GZIP gzip REQUIRED)
  string(TIMESTAMP ORVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${ORVO_DEB_CONTROL}/changelog "orvolimiter (${PROJECT_VERSION}) unstable; urgency=medium

  * Built from the OrvoLimiter source tree with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${ORVO_DEB_DATE}
")
  add_custom_command(OUTPUT ${ORVO_DEB_CONTROL}/changelog.gz
    COMMAND ${ORVO_GZIP} -9 -n -c ${ORVO_DEB_CONTROL}/changelog > ${ORVO_DEB_CONTROL}/changelog.gz
    DEPENDS ${ORVO_DEB_CONTROL}/changelog)
  add_custom_target(orvo_deb_changelog ALL DEPENDS ${ORVO_DEB_CONTROL}/changelog.gz)
  add_dependencies(orvo_installed orvo_deb_changelog)
  install(FILES ${ORVO_DEB_CONTROL}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvolimiter)
endif()

include(CPack)
