# Everything a tool's --help lists (options, commands, environment variables) must appear in its man page, so the
# page cannot fall behind the tool.
#   cmake -DTOOL=<program> -DPAGE=<program.1> [-DLEAST=N] -P CheckManPage.cmake
# LEAST (default 5) is how many names the help must give at least, so that a changed layout cannot pass empty.
execute_process(COMMAND ${TOOL} --help RESULT_VARIABLE status OUTPUT_VARIABLE help)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status})")
endif()
file(READ ${PAGE} page)
# roff writes a hyphen as \- ; the page's text is compared with those turned back into plain hyphens.
string(REPLACE "\\-" "-" page "${page}")

string(REPLACE "\n" ";" lines "${help}")
set(options)
foreach(line IN LISTS lines)
  # An option line starts with its names in the first columns; wrapped descriptions are indented further.
  if(line MATCHES "^ ? ? ? ?(-[^ ]+)")
    string(REPLACE "," ";" names "${CMAKE_MATCH_1}")
    foreach(name IN LISTS names)
      string(REGEX MATCH "^-[-A-Za-z0-9]+" name "${name}")
      list(APPEND options ${name})
    endforeach()
  elseif(line MATCHES "^  ? ? ?([a-z][-a-z]*|[A-Z][A-Z0-9_]+)   *[^ ]")
    # A command or an environment variable, followed by its description.
    list(APPEND options ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH options count)
if(NOT DEFINED LEAST)
  set(LEAST 5)
endif()
if(count LESS LEAST)
  message(FATAL_ERROR "found only [${options}] in ${TOOL} --help; has its layout changed?")
endif()

set(missing)
foreach(option IN LISTS options)
  string(REGEX REPLACE "([.+*?^$()[\\]|])" "\\\\\\1" pattern "${option}")
  if(NOT page MATCHES "(^|[^-A-Za-z0-9])${pattern}([^-A-Za-z0-9]|$)")
    list(APPEND missing ${option})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "names in ${TOOL} --help missing from ${PAGE}: ${missing}")
endif()
message(STATUS "all ${count} names of ${TOOL} --help are in ${PAGE}: ${options}")
