#!/usr/bin/env bash
# Checks what "cmake --install" and "cpack -G DEB" make of a build directory: the program,
# its gzipped manual page, its bash completion, the copyright, changelog and example
# configuration, and the hardened systemd unit template in place; a kestrel-core package
# holding them with one entry per dependency, that lintian finds no error or warning in,
# whose maintainer script makes the system user, and whose unit systemd-analyze rates 2.5
# or better. Installs nothing on the machine.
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
check "manual page, gzipped" test -s "$root/share/man/man1/Kestrel-Core.1.gz"
check "manual page is the program's" cmp -s <(zcat "$root/share/man/man1/Kestrel-Core.1.gz") <("$root/bin/Kestrel-Core" help --man)
check "bash completion" bash -c "source '$root/share/bash-completion/completions/Kestrel-Core' && complete -p Kestrel-Core"
check "zsh completion is the program's" cmp -s "$root/share/zsh/vendor-completions/_Kestrel-Core" <("$root/bin/Kestrel-Core" help --completion zsh)
check "fish completion is the program's" cmp -s "$root/share/fish/vendor_completions.d/Kestrel-Core.fish" <("$root/bin/Kestrel-Core" help --completion fish)
check "copyright" test -s "$root/share/doc/kestrel-core/copyright"
check "changelog, gzipped" bash -c "zcat '$root/share/doc/kestrel-core/changelog.gz' | head -n 1 | grep -q '^kestrel-core ('"
check "example configuration" test -s "$root/share/doc/kestrel-core/examples/kestrel.conf"
unit="$root/lib/systemd/system/kestrel-core@.service"
check "systemd unit template" grep -q '^ExecStart=/usr/bin/Kestrel-Core start --data /var/lib/kestrel-core/%i --config /etc/kestrel-core/%i.conf$' "$unit"
check "unit runs as the system user" grep -qx 'User=kestrel' "$unit"
check "unit has no capabilities" grep -qx 'CapabilityBoundingSet=' "$unit"
# The example reads back as the program's configuration.
check "example configuration is valid" "$root/bin/Kestrel-Core" config --data "$work/data" --config "$root/share/doc/kestrel-core/examples/kestrel.conf"

if command -v systemd-analyze >/dev/null; then
  # Offline, on a copy named as an instance (the template's own name rates the same).
  mkdir -p "$work/units"
  cp "$unit" "$work/units/kestrel-core@node1.service"
  score="$(systemd-analyze security --offline=yes "$work/units/kestrel-core@node1.service" 2>/dev/null |
           sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "systemd-analyze security: ${score:-none}"
  check "unit's exposure level is 2.5 or better" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.5) }'
else
  echo "skipped: systemd-analyze is not installed"
fi

if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
  deb="$(ls "$work"/deb/kestrel-core_*_*.deb 2>/dev/null | head -n 1)"
  check "package built" test -n "$deb"
  if [ -n "$deb" ]; then
    check "package name" bash -c "dpkg-deb -f '$deb' Package | grep -qx kestrel-core"
    depends="$(dpkg-deb -f "$deb" Depends)"
    echo "Depends: $depends"
    check "depends on gnupg, adduser and libssl3" bash -c "grep -q 'gnupg' <<<'$depends' && grep -q 'adduser' <<<'$depends' && grep -q 'libssl3' <<<'$depends'"
    check "each dependency once" bash -c "[ -z \"\$(tr ',' '\n' <<<'$depends' | sed -E 's/^ *//; s/[ (|].*//' | sort | uniq -d)\" ]"
    check "recommends bash-completion" bash -c "dpkg-deb -f '$deb' Recommends | grep -q 'bash-completion'"
    for f in ./usr/bin/Kestrel-Core ./usr/share/man/man1/Kestrel-Core.1.gz \
             ./usr/share/bash-completion/completions/Kestrel-Core ./usr/share/zsh/vendor-completions/_Kestrel-Core \
             ./usr/share/fish/vendor_completions.d/Kestrel-Core.fish ./usr/lib/systemd/system/kestrel-core@.service \
             ./usr/share/doc/kestrel-core/copyright ./usr/share/doc/kestrel-core/changelog.gz; do
      check "package holds $f" bash -c "dpkg-deb -c '$deb' | awk '{print \$6}' | grep -qx '$f'"
    done
    mkdir -p "$work/x" "$work/control"
    dpkg-deb -x "$deb" "$work/x"
    dpkg-deb -e "$deb" "$work/control"
    check "packaged program runs" bash -c "'$work/x/usr/bin/Kestrel-Core' --version | grep -q '(testnet)'"
    check "maintainer script makes the system user" grep -q 'adduser --system --group --home /var/lib/kestrel-core' "$work/control/postinst"
    # A sanitizer build is no release: lintian judges the release build's package only.
    if grep -qE '^KESTREL_(SANITIZE|TSAN|FUZZ):BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
      echo "skipped: lintian (a sanitizer build; the release build's package is checked)"
    elif command -v lintian >/dev/null; then
      # Errors and warnings fail; overrides: none.
      lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
      sed 's/^/lintian: /' "$work/lintian.txt"
      check "lintian reports no error or warning" bash -c "! grep -qE '^[EW]: ' '$work/lintian.txt'"
    else
      echo "skipped: lintian is not installed"
    fi
  fi
else
  echo "skipped: the package checks need dpkg-deb and dpkg-shlibdeps (dpkg-dev)"
fi
exit "$fail"
