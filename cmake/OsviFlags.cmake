# Flags that make integer and float results identical on x86_64 and ARMv7.
add_compile_options(-ffp-contract=off -fno-strict-aliasing -Wall -Wextra -Wno-unused-parameter)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7)")
  # ARMv7 with VFPv3-D16: the floor every ARMv7 Android device meets, so no
  # source outside the NEON files can hold a NEON instruction, even where
  # the compiler vectorises a loop. The float ABI is the toolchain's:
  # hard-float for Debian's armhf, softfp for the NDK's armeabi-v7a (whose
  # toolchain file sets it; forcing hard-float there would break every call
  # into the platform's libraries).
  add_compile_options(-march=armv7-a -mfpu=vfpv3-d16)
  if(NOT ANDROID)
    add_compile_options(-mfloat-abi=hard)
  endif()
  set(OSVI_TARGET_ARM ON)
else()
  set(OSVI_TARGET_ARM OFF)
endif()

if(OSVI_SANITIZE)
  set(OSVI_SAN_FLAGS
      -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${OSVI_SAN_FLAGS})
  add_link_options(${OSVI_SAN_FLAGS})
endif()

# The fuzz build instruments every source for coverage and checks it with
# AddressSanitizer and UBSan; only the fuzz targets link libFuzzer itself.
if(OSVI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSVI_FUZZ needs clang: -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(OSVI_FUZZ_SAN_FLAGS
      -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${OSVI_FUZZ_SAN_FLAGS})
  add_link_options(${OSVI_FUZZ_SAN_FLAGS})
endif()

# ThreadSanitizer (clang, or gcc with libtsan): every object, GoogleTest
# included, is instrumented; ctest -L tsan runs the threaded tests.
if(OSVI_TSAN)
  if(OSVI_SANITIZE OR OSVI_FUZZ)
    message(FATAL_ERROR "OSVI_TSAN cannot be combined with OSVI_SANITIZE or OSVI_FUZZ")
  endif()
  set(OSVI_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${OSVI_TSAN_FLAGS})
  add_link_options(${OSVI_TSAN_FLAGS})
endif()

# NEON code lives only in files named *_neon.cc (or *_neon.S) and is compiled
# only for ARM, where OSVI_NEON_KERNELS is defined for every source so that
# dispatchers know the NEON forms exist (they still ask the cached NEON query
# before calling one). osvi_neon_sources(<files...>), called in the folder
# that lists the files, gives exactly those files the NEON flags (plain NEON:
# no VFPv4 fused multiply-add); the ARM build's neon_placement_test fails on a
# NEON instruction anywhere else in libosvi.so.
if(OSVI_TARGET_ARM)
  add_compile_definitions(OSVI_NEON_KERNELS=1)
endif()
function(osvi_neon_sources)
  foreach(file IN LISTS ARGN)
    if(NOT file MATCHES "_neon\\.(cc|S)$")
      message(FATAL_ERROR "osvi_neon_sources: ${file} is not named *_neon.cc or *_neon.S")
    endif()
  endforeach()
  if(OSVI_TARGET_ARM)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-mfpu=neon")
  endif()
endfunction()
