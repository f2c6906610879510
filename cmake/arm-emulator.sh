#!/usr/bin/env bash
# arm-emulator.sh <sysroot> <program> [args...]
# The ARM build's test launcher (CMAKE_CROSSCOMPILING_EMULATOR): runs the
# program under qemu-arm-static with the cross sysroot. OSVI_ARM_CPU, when
# set, picks the emulated core, e.g. "cortex-a9,neon=off" for an ARMv7 core
# without NEON, so one build's tests run on both kinds of core.
sysroot="$1"
shift
exec qemu-arm-static ${OSVI_ARM_CPU:+-cpu "$OSVI_ARM_CPU"} -L "$sysroot" "$@"
