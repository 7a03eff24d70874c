# Links MsvcLinkedHost.c the way an MSVC project links the DLL: compiled for the x86_64-pc-windows-msvc target
# and linked by lld-link (Microsoft's linker's command line and archive reading) against OrvoLimiter.lib, then
# runs it beside the DLL under the emulator. Exit 77 (skipped) without clang or lld-link, unless the environment
# sets ORVO_REQUIRE_MSVC_LINKER=1 (the windows suite does), which makes that a failure.
#   cmake -DCLANG=... -DLLD_LINK=... -DEMULATOR=... -DINCLUDE_DIR=... -DIMPORT_LIBRARY=... -DDLL=... -DSOURCE=...
#         -DWORK_DIR=... -P MsvcLinkTest.cmake
if(NOT CLANG OR NOT LLD_LINK)
  if("$ENV{ORVO_REQUIRE_MSVC_LINKER}" STREQUAL "1")
    message(FATAL_ERROR "clang or lld-link not found (Debian: clang, lld-14)")
  endif()
  message(STATUS "clang or lld-link not found: skipped")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${DLL} DESTINATION ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()

run("compile for the MSVC target" ${CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -O1 -Wall -Wextra -Werror
    -I${INCLUDE_DIR} -c ${SOURCE} -o host.obj)
run("link with lld-link" ${LLD_LINK} /nologo /entry:Start /subsystem:console /nodefaultlib host.obj ${IMPORT_LIBRARY}
    /out:host.exe)
run("run the host" ${EMULATOR} host.exe)
message(STATUS "linked against OrvoLimiter.lib by lld-link, and ran")
