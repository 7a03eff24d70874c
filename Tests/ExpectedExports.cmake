# orvo_expect_exports(LIBRARY NAME...): fails unless the names found in LIBRARY's export table are exactly the
# library's six entry points. Included by the export checks of each platform's binary format.
function(orvo_expect_exports library)
  set(found ${ARGN})
  list(SORT found)
  set(expected Deallocate GetParam InitEffect Process ReinitEffect SetParam)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exports of ${library} are [${found}], expected [${expected}]")
  endif()
  message(STATUS "exports: ${found}")
endfunction()
