# Fails unless LIB's dynamic section names a library whose file name starts
# with NEEDED (e.g. liblog.so). Run with -DLIB=<path> -DREADELF=<readelf>
# -DNEEDED=<prefix>.
execute_process(COMMAND "${READELF}" --dynamic --wide "${LIB}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" entries "${listing}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" name "${entry}")
  list(APPEND names "${name}")
endforeach()
foreach(name IN LISTS names)
  string(FIND "${name}" "${NEEDED}" at)
  if(at EQUAL 0)
    message(STATUS "${LIB} needs ${name}")
    return()
  endif()
endforeach()
message(FATAL_ERROR "${LIB} does not need ${NEEDED}; it needs: ${names}")
