#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12, and
# unpacks kissfft's source (checked against its pinned checksum) into .deps/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
deps="${OSVI_DEPS_DIR:-$here/.deps}"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(build-essential cmake ninja-build dpkg-dev g++-arm-linux-gnueabihf qemu-user-static
          openjdk-17-jdk-headless googletest libgtest-dev libgmock-dev libbenchmark-dev
          junit4 valgrind binutils-arm-linux-gnueabihf
          clang-14 libclang-rt-14-dev llvm-14 android-liblog-dev
          libsoxr-dev libspeexdsp-dev libsamplerate0-dev libxnnpack-dev libpthreadpool-dev)
# clang and its runtimes: the fuzz run (libFuzzer, llvm-symbolizer for its reports)
# and the ThreadSanitizer run; android-liblog-dev: the platform's log library for
# the liblog run;
# the last five: benchmark peers only (xnnpack.h includes pthreadpool.h)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# apt-get source needs a deb-src entry for the machine's own suite.
suite="$(. /etc/os-release && echo "${VERSION_CODENAME}")"
src_list=/etc/apt/sources.list.d/osvi-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$suite" | sudo_if_needed tee "$src_list" >/dev/null
  need_update=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" -eq 1 ]; then
  sudo_if_needed apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# kissfft 131.1.0 from Debian's source package, pinned by the orig tarball's checksum.
kiss_version=131.1.0
kiss_sha256=76c1aac87ddb7258f34b08a13f0eebf9e53afa299857568346aa5c82bcafaf1a
if [ ! -f "$deps/kissfft-$kiss_version/kiss_fftr.c" ]; then
  mkdir -p "$deps/download"
  (cd "$deps/download" && apt-get source --download-only "kissfft=$kiss_version-4.1~deb12u1" >/dev/null 2>&1 \
     || apt-get source --download-only kissfft)
  tarball="$deps/download/kissfft_$kiss_version.orig.tar.gz"
  [ -f "$tarball" ] || { echo "kissfft $kiss_version source not found (got: $(ls "$deps/download"))" >&2; exit 1; }
  echo "$kiss_sha256  $tarball" | sha256sum -c --quiet -
  tar -xzf "$tarball" -C "$deps"
fi
echo "setup done: kissfft $kiss_version in $deps"
