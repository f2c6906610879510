# ARMv7 hard-float cross build; tests run under qemu-arm with the cross sysroot.
# The target flags (VFPv3-D16 for every source, NEON for *_neon files only)
# are set in OsviFlags.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(OSVI_ARM_SYSROOT "/usr/arm-linux-gnueabihf" CACHE PATH "Cross sysroot for qemu")
set(CMAKE_FIND_ROOT_PATH "${OSVI_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run through arm-emulator.sh, so that OSVI_ARM_CPU can choose the
# emulated core at test time (e.g. one without NEON) for the same build.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/arm-emulator.sh" "${OSVI_ARM_SYSROOT}")
