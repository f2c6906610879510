# The engine's plain and NEON builds. Some engine sources are compiled twice:
# as they stand (the plain build, namespace qel) and as a generated copy
# named <name>_neon.cc compiled with QEL_NEON_BUILD=1 (the NEON build,
# namespace qel::neon, see speech/qel/utils/build_namespace.h). The copy holds
# no intrinsics, so it compiles on every target; it differs from the plain
# build only where the source tests QEL_NEON_BUILD, and the fatal log lines
# name the copy's file.
#
# qel_neon_build_copy(<target> <source>...) adds the copies of the sources
# (paths relative to the calling folder) to <target>.
# qel_neon_copy_of(<variable> <source>) makes the copy of one source and
# sets <variable> to its path, for a target to list where the order of its
# sources matters.
function(qel_neon_copy_of variable source)
  get_filename_component(stem "${source}" NAME_WE)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/${stem}_neon.cc")
  configure_file("${source}" "${copy}" COPYONLY)
  set_source_files_properties("${copy}" PROPERTIES COMPILE_DEFINITIONS QEL_NEON_BUILD=1)
  set(${variable} "${copy}" PARENT_SCOPE)
endfunction()

function(qel_neon_build_copy target)
  foreach(source ${ARGN})
    qel_neon_copy_of(copy "${source}")
    target_sources(${target} PRIVATE "${copy}")
  endforeach()
endfunction()
