# osvi_neon_placement_test(<shared library target>)
#   ARM builds only: registers neon_placement_test, which disassembles the
#   library and fails on a NEON instruction outside the functions of the
#   objects compiled for NEON, the *_neon.cc / *_neon.S files
#   (cmake/neon_placement_test.sh). The objects
#   whose symbol tables tell where each function came from are those of every
#   target the library links, found by walking its link libraries; call this
#   after every folder has defined its targets.

function(osvi_collect_linked_objects target out_var)
  set(pending ${target})
  set(seen "")
  set(objects "")
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND objects "$<TARGET_OBJECTS:${current}>")
      get_target_property(sources ${current} SOURCES)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
          list(APPEND pending ${CMAKE_MATCH_1})
        endif()
      endforeach()
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

function(osvi_neon_placement_test target)
  if(NOT OSVI_TESTS OR NOT OSVI_TARGET_ARM)
    return()
  endif()
  osvi_collect_linked_objects(${target} objects)
  set(list_file "${CMAKE_BINARY_DIR}/${target}_objects.txt")
  file(GENERATE OUTPUT "${list_file}" CONTENT "$<JOIN:${objects},\n>\n")
  add_test(NAME neon_placement_test
           COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/neon_placement_test.sh"
                   "${CMAKE_OBJDUMP}" "${CMAKE_NM}" "${CMAKE_READELF}"
                   "$<TARGET_FILE:${target}>" "${list_file}")
endfunction()
