# Fails unless GENERATOR prints exactly the committed TABLE. The table is written to OUTPUT.XXXXXX, this run's own
# (runs of the suite at once must not read each other's half-written table), and kept when it differs.
execute_process(COMMAND mktemp "${OUTPUT}.XXXXXX" OUTPUT_VARIABLE OUTPUT OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mktemp failed")
endif()
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${GENERATOR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${TABLE} ${OUTPUT} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "The reference model no longer gives ${TABLE}; compare ${OUTPUT}")
endif()
file(REMOVE ${OUTPUT})
