# Fails unless GENERATOR prints exactly the committed TABLE.
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${TABLE} ${OUTPUT} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "The reference model no longer gives ${TABLE}; compare ${OUTPUT}")
endif()
