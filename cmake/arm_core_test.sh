#!/usr/bin/env bash
# arm_core_test.sh <emulator...> <ARM program> [args...]
# Confirms that the ARM tests run on the core that OSVI_ARM_CPU asks for:
# qemu's default core reports NEON in the auxiliary vector, a core given as
# "...,neon=off" must not. The guest's loader prints the vector by name
# (host programs on the way print numeric lines, skipped here).
set -euo pipefail
hwcap="$(LD_SHOW_AUXV=1 "$@" | grep '^AT_HWCAP:.* vfp' || true)"
echo "OSVI_ARM_CPU='${OSVI_ARM_CPU:-}' ${hwcap:-no AT_HWCAP line}"
[ -n "$hwcap" ] || exit 1
want=neon
case "${OSVI_ARM_CPU:-}" in *neon=off*) want=none ;; esac
got=none
case " $hwcap " in *" neon "*) got=neon ;; esac
[ "$got" = "$want" ] || { echo "expected NEON: $want; the core reports: $got"; exit 1; }
