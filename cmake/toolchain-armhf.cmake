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
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${OSVI_ARM_SYSROOT}")
