# osvi_library(<name> [OBJECT] SOURCES ... [DEPS ...])
#   One folder, one library target. OBJECT keeps every object file in the
#   final link (for code that registers itself at load).
function(osvi_library name)
  cmake_parse_arguments(ARG "OBJECT;INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# osvi_test(<name> [SYSTEM_LOG] SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary registered with ctest; under cross-compilation ctest
#   runs it through CMAKE_CROSSCOMPILING_EMULATOR. LABELS tags it for ctest -L
#   (the label "tsan" marks the threaded tests of the ThreadSanitizer run).
#   With OSVI_SYSTEM_LIBLOG every test carries the log stand-in
#   (platform/CMakeLists.txt) but one marked SYSTEM_LOG, which sees the
#   platform's log library as libosvi.so does.
function(osvi_test name)
  if(NOT OSVI_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SYSTEM_LOG" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} osvi_gtest_main)
  if(OSVI_SYSTEM_LIBLOG AND NOT ARG_SYSTEM_LOG)
    target_link_libraries(${name} PRIVATE osvi_android_log_stand_in)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
