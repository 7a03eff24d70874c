# OrvoLimiter.lib, the import library for MSVC users of the MinGW-built DLL. MinGW's own OrvoLimiter.dll.a
# works only with GNU linkers; dlltool writes one from the same .def file that fixes the DLL's export table,
# in the COFF archive format link.exe reads.
if(NOT MINGW)
  return()
endif()
find_program(ORVO_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool dlltool REQUIRED)
set(ORVO_IMPORT_LIBRARY_DIR ${PROJECT_BINARY_DIR}/Source/APO/OrvoLimiter)
set(ORVO_IMPORT_LIBRARY ${ORVO_IMPORT_LIBRARY_DIR}/OrvoLimiter.lib)
# Run where the library is written: dlltool names its internal symbols after the output path it is given.
add_custom_command(OUTPUT ${ORVO_IMPORT_LIBRARY}
  COMMAND ${ORVO_DLLTOOL} --machine i386:x86-64 --input-def ${PROJECT_SOURCE_DIR}/Source/APO/OrvoLimiter/OrvoLimiter.def
          --dllname OrvoLimiter.dll --output-lib OrvoLimiter.lib
  WORKING_DIRECTORY ${ORVO_IMPORT_LIBRARY_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/Source/APO/OrvoLimiter/OrvoLimiter.def
  COMMENT "Writing the MSVC import library OrvoLimiter.lib"
  VERBATIM)
add_custom_target(OrvoLimiterImportLibrary ALL DEPENDS ${ORVO_IMPORT_LIBRARY})
add_dependencies(orvo_installed OrvoLimiterImportLibrary)
install(FILES ${ORVO_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
