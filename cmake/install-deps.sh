#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping those already present.
# Usage: install-deps.sh [test|soak|fuzz]
#   test: also what the tests, benchmarks, the soak and the fuzzing stage need;
#   soak: also python3 and iproute2 (scripts/soak);
#   fuzz: also clang with its sanitizer and libFuzzer runtimes (scripts/fuzz).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev gnupg libcpp-httplib-dev libcurl4-openssl-dev
      xdg-utils)
# A compiler cache for the test stages, which rebuild the same sources in four directories
# and again on the next run.
if [ "${1:-}" = test ] || [ "${1:-}" = fuzz ]; then pkgs+=(ccache); fi
if [ "${1:-}" = test ] || [ "${1:-}" = fuzz ]; then
  # clang builds the fuzz targets; libclang-rt brings libFuzzer and the sanitizer
  # runtimes, llvm the symbolizer for readable reports, clang-format the layout check.
  pkgs+=(clang clang-format libclang-rt-14-dev llvm)
fi
if [ "${1:-}" = test ]; then
  # The tests and benchmarks only.
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev)
  pkgs+=(chromium curl openssl procps)
  # groff checks the generated manual page; dpkg-dev (dpkg-shlibdeps) lets cpack build the
  # package, lintian checks it and systemd-analyze rates its unit; zsh and fish check their
  # generated completion scripts.
  pkgs+=(groff-base dpkg-dev lintian systemd zsh fish)
  # A real Prometheus scrapes a node, and promtool checks its metrics.
  pkgs+=(prometheus)
  # Node.js with npm drives the browser test; a machine may already carry its own build of it.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    pkgs+=(nodejs npm)
  fi
fi
if [ "${1:-}" = test ] || [ "${1:-}" = soak ]; then
  # The soak harness (scripts/soak): Python, ip and tc for namespaces and links.
  pkgs+=(python3 iproute2)
fi
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
