# Fails unless the JNI entry points declared by the library (DECLARED) are
# exactly those javac derived from the Java classes (HEADERS_DIR).
# Run with -DHEADERS_DIR=<javac -h output> -DDECLARED=<jni_entry_points.h>.
function(entry_points_of text out)
  string(REGEX MATCHALL "JNICALL[ \t\r\n]+Java_[A-Za-z0-9_]+" found "${text}")
  set(names "")
  foreach(item IN LISTS found)
    string(REGEX REPLACE "JNICALL[ \t\r\n]+" "" item "${item}")
    list(APPEND names "${item}")
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(GLOB headers "${HEADERS_DIR}/*.h")
set(generated_text "")
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  string(APPEND generated_text "${text}\n")
endforeach()
file(READ "${DECLARED}" declared_text)
entry_points_of("${generated_text}" generated)
entry_points_of("${declared_text}" declared)

set(missing "${generated}")
list(REMOVE_ITEM missing ${declared})
set(extra "${declared}")
list(REMOVE_ITEM extra ${generated})
list(LENGTH generated count)
if(missing OR extra OR count EQUAL 0)
  message(FATAL_ERROR "JNI declarations differ from the Java classes.\n"
                      "declared by Java only: ${missing}\ndeclared by the library only: ${extra}")
endif()
message(STATUS "${count} JNI entry points, declared alike on both sides")
