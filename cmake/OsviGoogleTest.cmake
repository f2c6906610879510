# GoogleTest is built from Debian's sources so the same version serves the
# native and the cross builds.
set(OSVI_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory("${OSVI_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
add_library(osvi_gtest_main INTERFACE)
target_link_libraries(osvi_gtest_main INTERFACE gmock gtest_main)
