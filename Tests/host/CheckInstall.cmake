# cmake --install into an empty prefix must bring orvolimit with a run path to the installed library, and the
# installed tool must work there. Takes -DBUILD_DIR, -DPREFIX, -DLIBDIR.
# A prefix of this run's own (PREFIX.XXXXXX), so that runs of the suite at once do not share one.
execute_process(COMMAND mktemp -d "${PREFIX}.XXXXXX" OUTPUT_VARIABLE PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mktemp -d failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(tool "${PREFIX}/bin/orvolimit")
if(NOT EXISTS "${tool}")
  message(FATAL_ERROR "${tool} was not installed")
endif()
execute_process(COMMAND readelf -d "${tool}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "\\$ORIGIN/\\.\\./${LIBDIR}")
  message(FATAL_ERROR "installed orvolimit does not look for the library in ../${LIBDIR}:\n${dynamic}")
endif()
if(dynamic MATCHES "NEEDED[^\n]*(cairo|fontconfig)")
  message(FATAL_ERROR "orvolimit loads the drawing libraries at every start:\n${dynamic}")
endif()
if(dynamic MATCHES "${BUILD_DIR}")
  message(FATAL_ERROR "installed orvolimit still points into the build tree:\n${dynamic}")
endif()
execute_process(COMMAND "${tool}" -q --make-demo "${PREFIX}/demo.wav" RESULT_VARIABLE made)
execute_process(COMMAND "${tool}" --json "${PREFIX}/demo.wav" "${PREFIX}/limited.wav" RESULT_VARIABLE limited
  OUTPUT_VARIABLE summary)
# The drawing is a module loaded only for --plot: the installed tool must find it in its own folder under the
# library folder.
execute_process(COMMAND "${tool}" -q --plot "${PREFIX}/plot.png" "${PREFIX}/demo.wav" "${PREFIX}/plotted.wav"
  RESULT_VARIABLE plotted ERROR_VARIABLE plotError)
set(picture "")
if(EXISTS "${PREFIX}/plot.png")
  file(READ "${PREFIX}/plot.png" picture LIMIT 8 HEX)
endif()
file(REMOVE_RECURSE "${PREFIX}")
if(NOT made EQUAL 0 OR NOT limited EQUAL 0 OR NOT summary MATCHES "\"frames\": 288000")
  message(FATAL_ERROR "installed orvolimit failed: ${made} ${limited} ${summary}")
endif()
if(NOT plotted EQUAL 0 OR NOT picture STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "installed orvolimit drew no plot: ${plotted} ${plotError}")
endif()
