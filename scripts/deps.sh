#!/usr/bin/env bash
# Installs the build dependencies on Debian when any is missing: with --demo
# only what the demo build needs (no clang, GoogleTest or Benchmark), else
# everything the tests, fuzz targets and benchmarks need too, and the tools
# that check the Debian package and its unit (dpkg-dev, lintian, systemd for
# systemd-analyze; systemd is only installed, never started).
set -euo pipefail
if [ "${1:-}" = "--demo" ]; then
  pkgs=(cmake ninja-build g++ libsqlite3-dev libmbedtls-dev libsystemd-dev)
else
  pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libsqlite3-dev libmbedtls-dev libsystemd-dev
        libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev git
        dpkg-dev lintian systemd)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
