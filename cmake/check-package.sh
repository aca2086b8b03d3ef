#!/usr/bin/env bash
# Checks what "cmake --install" and "cpack -G DEB" make of a build directory: the program,
# its manual page, its bash completion and the systemd unit template in place, and a
# kestrel-core package holding them with its dependencies. Installs nothing on the machine.
# Usage: check-package.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail=0
check() {   # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root="$work/root/usr"
check "program runs from the install" bash -c "'$root/bin/Kestrel-Core' --version | grep -qx 'Kestrel-Core [0-9.]* (testnet)'"
check "manual page" test -s "$root/share/man/man1/Kestrel-Core.1"
check "manual page is the program's" cmp -s "$root/share/man/man1/Kestrel-Core.1" <("$root/bin/Kestrel-Core" help --man)
check "bash completion" bash -c "source '$root/share/bash-completion/completions/Kestrel-Core' && complete -p Kestrel-Core"
check "zsh completion is the program's" cmp -s "$root/share/zsh/vendor-completions/_Kestrel-Core" <("$root/bin/Kestrel-Core" help --completion zsh)
check "fish completion is the program's" cmp -s "$root/share/fish/vendor_completions.d/Kestrel-Core.fish" <("$root/bin/Kestrel-Core" help --completion fish)
unit="$root/lib/systemd/system/kestrel-core@.service"
check "systemd unit template" grep -q '^ExecStart=/usr/bin/Kestrel-Core start --data /var/lib/kestrel-core/%i' "$unit"

if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
  deb="$(ls "$work"/deb/kestrel-core_*_*.deb 2>/dev/null | head -n 1)"
  check "package built" test -n "$deb"
  if [ -n "$deb" ]; then
    check "package name" bash -c "dpkg-deb -f '$deb' Package | grep -qx kestrel-core"
    check "depends on gnupg and libssl3" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'gnupg' && dpkg-deb -f '$deb' Depends | grep -q 'libssl3'"
    for f in ./usr/bin/Kestrel-Core ./usr/share/man/man1/Kestrel-Core.1 \
             ./usr/share/bash-completion/completions/Kestrel-Core ./usr/share/zsh/vendor-completions/_Kestrel-Core \
             ./usr/share/fish/vendor_completions.d/Kestrel-Core.fish ./usr/lib/systemd/system/kestrel-core@.service; do
      check "package holds $f" bash -c "dpkg-deb -c '$deb' | awk '{print \$6}' | grep -qx '$f'"
    done
    mkdir -p "$work/x"
    dpkg-deb -x "$deb" "$work/x"
    check "packaged program runs" bash -c "'$work/x/usr/bin/Kestrel-Core' --version | grep -q '(testnet)'"
  fi
else
  echo "skipped: the package checks need dpkg-deb and dpkg-shlibdeps (dpkg-dev)"
fi
exit "$fail"
